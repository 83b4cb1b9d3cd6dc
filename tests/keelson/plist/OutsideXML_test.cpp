// Documents from outside are parsed without entities or DTDs: an internal
// subset of any kind, or a reference to an entity other than the predefined
// ones, is refused before anything is expanded; the property lists'
// standard DOCTYPE (an external identifier only) is still read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "keelson/plist/DictNode.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/plist/StringNode.h"
#include "keelson/plist/XMLPListReader.h"

namespace {

constexpr const char* kStandardDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

// One entity of 50,000 characters referred to 12,000 times: 88 KiB that
// would expand to 600 MB.
std::string entityBomb(const std::string& root, const std::string& inside) {
  std::string refs;
  for (int i = 0; i < 12000; ++i) refs += "&e;";
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n<!ENTITY e \"" + std::string(50000, 'x') + "\">\n]>\n<" +
         root + ">" + inside + refs + "</" + root + ">";
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::shared_ptr<DictNode> readPList(const std::string& text, Error* error) {
  return XMLPListReader(bytesOf(text)).read(error);
}

}  // namespace

TEST(OutsideXMLTest, ThePropertyListDoctypeIsStillRead) {
  Error error;
  std::shared_ptr<DictNode> dict = readPList(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                                                 kStandardDoctype +
                                                 "<plist version=\"1.0\"><dict><key>a</key>"
                                                 "<string>x &amp; &lt;y&gt; &#233;</string></dict></plist>",
                                             &error);
  ASSERT_TRUE(dict) << error.fullDescription();
  std::shared_ptr<StringNode> a = dict->stringNodeForKey("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stringValue(), "x & <y> \xC3\xA9");
}

TEST(OutsideXMLTest, DeclarationsAndEntityReferencesAreRefused) {
  const std::string plist = "<plist version=\"1.0\"><dict><key>a</key><string>v</string></dict></plist>";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"internal entity", "<!DOCTYPE plist [<!ENTITY e \"v\">]><plist version=\"1.0\"><dict><key>a</key>"
                          "<string>&e;</string></dict></plist>"},
      {"unused internal entity", "<!DOCTYPE plist [<!ENTITY e \"v\">]>" + plist},
      {"external entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist version=\"1.0\">"
                          "<dict><key>a</key><string>&e;</string></dict></plist>"},
      {"parameter entity", "<!DOCTYPE plist [<!ENTITY % p \"<!ENTITY e 'v'>\"> %p;]>" + plist},
      {"element declaration", "<!DOCTYPE plist [<!ELEMENT plist ANY>]>" + plist},
      {"attribute list", "<!DOCTYPE plist [<!ATTLIST plist version CDATA \"1.0\">]>" + plist},
      {"notation", "<!DOCTYPE plist [<!NOTATION n SYSTEM \"n\">]>" + plist},
      {"comment in the subset", "<!DOCTYPE plist [<!-- nothing -->]>" + plist},
      {"undeclared entity after the standard doctype",
       std::string(kStandardDoctype) + "<plist version=\"1.0\"><dict><key>a</key><string>&e;</string></dict></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    EXPECT_FALSE(readPList(c.text, &error));
    EXPECT_EQ(error.domain(), XMLPListReader::kErrorDomain);
    int code = 0;
    std::string message;
    xmlDocPtr doc = OutsideXML::readDocument(c.text.data(), c.text.size(), nullptr, &code, &message);
    EXPECT_EQ(doc, nullptr);
    if (doc) xmlFreeDoc(doc);
    // Whatever libxml2 would make of it, the refusal is ours.
    if (std::string(c.what) != "undeclared entity after the standard doctype") {
      EXPECT_EQ(code, XML_ERR_USER_STOP);
      EXPECT_EQ(message, OutsideXML::kRefusalMessage);
      EXPECT_NE(error.description().find(OutsideXML::kRefusalMessage), std::string::npos) << error.description();
    }
  }
}

TEST(OutsideXMLTest, AnEntityBombIsRefusedFastWithinItsOwnSize) {
  const std::string bomb = entityBomb("plist", "<dict><key>a</key><string>v</string></dict>");
  ASSERT_LT(bomb.size(), 100u * 1024);
  const long before = peakResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  Error error;
  EXPECT_FALSE(readPList(bomb, &error));
  EXPECT_NE(error.description().find(OutsideXML::kRefusalMessage), std::string::npos) << error.description();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Expanded, the document would need some 600 MB.
  EXPECT_LT(peakResidentKiB() - before, 64L * 1024);
}

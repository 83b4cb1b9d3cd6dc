/*
 * Checks the conversion between DictNode trees and XML property lists, first in memory and then
 * through files. sampleDict builds one tree and kGolden holds the exact text that tree must
 * produce, so the writer, reader and file tests all measure against the same pair. Strings enter
 * the reader through parse, while the file tests use DictNode's own path-based calls. Those file
 * tests share a fixture with a scratch folder and a strict umask, and they expect to run as root,
 * because they give files to other owner ids.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

#include <gtest/gtest.h>

#include "keelson/io/support/ScratchFolder.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/plist/XMLPListReader.h"
#include "keelson/plist/XMLPListWriter.h"

namespace {

// Neither id is 0, which the link test expects on files the process makes itself. A file showing
// these ids was therefore really handed over by writeXMLToFile.
constexpr uint32_t kUID = 12345;
constexpr uint32_t kGID = 23456;

// Returns null when the document is refused, and the reason is then in error.
std::shared_ptr<DictNode> parse(const std::string& xml, Error* error = nullptr) {
  return DictNode::dictNodeWithXMLData(dataFromString(xml), error);
}

// Adds no XML declaration, so the cases built with it also show that the reader does not need one.
std::string plist(const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

// Arguments are value first, key second. The order of the calls matters, because the keys must
// come out in kGolden in the order they were put.
DictNode sampleDict() {
  DictNode d;
  d.putString("a&b", "s");
  d.putString("x", "a&b");
  d.putString("a<b \"q\" 'z' >", "lt");
  // An absent string leaves no trace in the document: neither its key nor an empty element is
  // written.
  d.putString(std::nullopt, "gone");
  d.putLongLong(-5, "n");
  // Reals are written with six decimals, so this one appears as 0.100000.
  d.putDouble(0.1, "r");
  d.putBoolean(true, "t");
  d.putBoolean(false, "f");
  auto list = std::make_shared<ArrayNode>();
  list->add(std::make_shared<StringNode>("one"));
  // Dropped on writing just like an absent string in a dictionary, so the written array has two
  // elements, not three.
  list->add(std::make_shared<StringNode>(std::nullopt));
  list->add(std::make_shared<DictNode>());
  d.put(list, "list");
  d.put(std::make_shared<ArrayNode>(), "empty");
  return d;
}

// The document other programs read: every escaping and formatting rule.
const char* const kGolden =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "  <dict>\n"
    "    <key>s</key>\n"
    "    <string>a&amp;amp;b</string>\n"
    "    <key>a&amp;b</key>\n"
    "    <string>x</string>\n"
    "    <key>lt</key>\n"
    "    <string>a&amp;lt;b &amp;quot;q&amp;quot; &amp;apos;z&amp;apos; &amp;gt;</string>\n"
    "    <key>n</key>\n"
    "    <integer>-5</integer>\n"
    "    <key>r</key>\n"
    "    <real>0.100000</real>\n"
    "    <key>t</key>\n"
    "    <true/>\n"
    "    <key>f</key>\n"
    "    <false/>\n"
    "    <key>list</key>\n"
    "    <array>\n"
    "      <string>one</string>\n"
    "      <dict/>\n"
    "    </array>\n"
    "    <key>empty</key>\n"
    "    <array/>\n"
    "  </dict>\n"
    "</plist>\n";

// String values are escaped twice and keys once. The value a&b first becomes a&amp;b and then
// a&amp;amp;b, while the key a&b ends as a&amp;b. Programs that read these files depend on the
// exact bytes, so the comparison covers the whole text, with indentation and the final newline.
TEST(XMLPListWriter, GoldenDocument) {
  EXPECT_EQ(stringFromData(sampleDict().XMLData()), kGolden);

  // The writer appends to the buffer it is given, so bytes already there must survive in front of
  // the document.
  Data appended = dataFromString("prefix");
  XMLPListWriter writer(&appended);
  writer.write(DictNode());
  EXPECT_EQ(stringFromData(appended),
            "prefix<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n  <dict/>\n</plist>\n");
}

TEST(XMLPListReader, RoundTripUndoesTheDoubleEscaping) {
  DictNode written = sampleDict();
  Error error;
  auto read = parse(kGolden, &error);
  ASSERT_TRUE(read) << error.description();

  // The absent strings are not in the document.
  DictNode expected = written;
  expected.removeKey("gone");
  auto list = std::make_shared<ArrayNode>();
  list->add(std::make_shared<StringNode>("one"));
  list->add(std::make_shared<DictNode>());
  expected.put(list, "list");
  // Putting this key again after list keeps the two in document order whether or not a second put
  // moves a key to the end. The text comparison below depends on that order.
  expected.put(std::make_shared<ArrayNode>(), "empty");
  EXPECT_TRUE(*read == expected) << read->description();
  EXPECT_EQ(read->stringNodeForKey("s")->stringValue(), "a&b");
  EXPECT_EQ(read->stringNodeForKey("a&b")->stringValue(), "x");
  EXPECT_EQ(read->stringNodeForKey("lt")->stringValue(), "a<b \"q\" 'z' >");
  // Key order shows in the written text, so this comparison covers it as well as the values.
  EXPECT_EQ(stringFromData(read->XMLData()), stringFromData(expected.XMLData()));
}

// Each document must parse, and its check then looks at the resulting tree. A refused document
// ends the whole test, since check needs a tree to work on.
TEST(XMLPListReader, AcceptedVariants) {
  struct Case {
    const char* what;
    std::string xml;
    std::function<void(const DictNode&)> check;
  };
  const std::vector<Case> cases = {
      {"comments, white space and attributes are ignored",
       "<?xml version=\"1.0\"?>\n<!-- top -->\n<plist version=\"9\" other=\"x\">\n <!-- c -->\n"
       " <dict a=\"b\">\n  <key>n</key> <!-- x -->\n  <integer> 12abc</integer>\n"
       "  <key>b</key><true></true>\n </dict>\n</plist>",
       [](const DictNode& d) {
         // The number is read from the front of the text: leading white space is skipped and
         // reading stops at the first character that does not fit, so " 12abc" gives 12. Text with
         // no number at its front is an error, as the failure cases show.
         EXPECT_EQ(d.integerNodeForKey("n")->longlongValue(), 12);
         EXPECT_TRUE(d.booleanNodeForKey("b")->booleanValue());
       }},
      {"a key given twice keeps the later value at the later position",
       plist("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
             "<key>a</key><integer>3</integer></dict>"),
       [](const DictNode& d) {
         // The second a replaces the first and goes behind b, so the order becomes b, a instead of
         // a, b.
         EXPECT_EQ(d.orderedKeySet(), (std::vector<std::string>{"b", "a"}));
         EXPECT_EQ(d.integerNodeForKey("a")->longlongValue(), 3);
       }},
      {"a value before any key and a key without value add nothing",
       plist("<dict><string>lost</string><key>k</key><false/><key>dangling</key></dict>"),
       [](const DictNode& d) {
         // A value needs a key directly before it, and a key counts only once its value arrives.
         // Of the three candidates only k has both.
         EXPECT_EQ(d.orderedKeySet(), std::vector<std::string>{"k"});
         EXPECT_FALSE(d.booleanNodeForKey("k")->booleanValue());
       }},
      {"numeric references are undone too; other references stay",
       plist("<dict><key>s</key><string>a&amp;#38;b &amp;#x3C; &amp;bogus; &amp;#0; &#233;</string>"
             "<key>c</key><string><![CDATA[x&amp;y]]></string></dict>"),
       [](const DictNode& d) {
         // Two passes are at work. The XML parser turns &amp;#38; into &#38;, and the second pass
         // turns that into &. The second pass leaves &bogus; and &#0; as text, since neither
         // stands for a valid character. &#233; is already resolved by the XML parser and arrives
         // as the two UTF-8 bytes C3 A9.
         EXPECT_EQ(d.stringNodeForKey("s")->stringValue(), "a&b < &bogus; &#0; \xC3\xA9");
         // The XML parser leaves CDATA content alone, so only the second pass acts here, and one
         // level of escaping is enough to give x&y.
         EXPECT_EQ(d.stringNodeForKey("c")->stringValue(), "x&y");
       }},
      {"real and integer texts",
       plist("<dict><key>r</key><real>1e3</real><key>i</key><integer>-9223372036854775809</integer>"
             "<key>e</key><string></string></dict>"),
       [](const DictNode& d) {
         EXPECT_EQ(d.realNodeForKey("r")->doubleValue(), 1000.0);
         // The text is one below the smallest 64-bit value; it is clamped to that limit instead of
         // wrapping or failing.
         EXPECT_EQ(d.integerNodeForKey("i")->longlongValue(), INT64_MIN);
         // An empty element gives an empty string, which differs from the absent string that the
         // writer leaves out.
         EXPECT_EQ(d.stringNodeForKey("e")->stringValue(), "");
       }},
      {"nested containers",
       plist("<dict><key>a</key><array><array><integer>1</integer></array><dict><key>k</key>"
             "<real>0.5</real></dict></array></dict>"),
       [](const DictNode& d) {
         auto a = d.arrayNodeForKey("a");
         // Leaves only this lambda on failure, which is enough to protect the dereferences that
         // follow.
         ASSERT_TRUE(a);
         EXPECT_EQ(a->arrayNodeAtIndex(0)->integerNodeAtIndex(0)->longlongValue(), 1);
         EXPECT_EQ(a->dictNodeAtIndex(1)->realNodeForKey("k")->doubleValue(), 0.5);
       }},
  };
  for (const auto& c : cases) {
    Error error;
    auto d = parse(c.xml, &error);
    ASSERT_TRUE(d) << c.what << ": " << error.description();
    c.check(*d);
  }
}

// Two kinds of failure are told apart by domain. Well-formed XML that is not an acceptable
// property list gives PListErrorDomain with code -1, while text that is not well-formed gives the
// reader's own domain with a positive code.
TEST(XMLPListReader, Failures) {
  struct Case {
    std::string xml;
    const char* domain;
    std::string description;
  };
  // Two root values are refused with the same message as none at all. An unknown element beside a
  // valid root is reported as such, not as a wrong number of roots, and a key inside an array
  // counts as an invalid node.
  const std::vector<Case> cases = {
      {plist("<array/>"), "PListErrorDomain", "expected root array in PList"},
      {plist(""), "PListErrorDomain", "empty root array in PList"},
      {plist("<dict/><dict/>"), "PListErrorDomain", "empty root array in PList"},
      {"<root><dict/></root>", "PListErrorDomain", "expected root element 'plist'"},
      {plist("<dict><key>a</key><date>2001</date></dict>"), "PListErrorDomain", "invalid node type"},
      {plist("<dict/><foo/>"), "PListErrorDomain", "invalid node type"},
      {plist("<dict><key>a</key><array><key>k</key></array></dict>"), "PListErrorDomain", "invalid node type"},
      {plist("<dict><key>a</key><integer>abc</integer></dict>"), "PListErrorDomain",
       "string does not contain a long long: abc"},
      {plist("<dict><key>a</key><real>x1</real></dict>"), "PListErrorDomain",
       "string does not contain a double: x1"},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(parse(c.xml, &error)) << c.xml;
    EXPECT_EQ(error.domain(), c.domain) << c.xml;
    EXPECT_EQ(error.code(), -1) << c.xml;
    EXPECT_EQ(error.description(), c.description) << c.xml;
  }

  for (const std::string& bad : {std::string("<plist><dict>"), std::string(""), std::string("not xml")}) {
    Error error;
    EXPECT_FALSE(parse(bad, &error)) << bad;
    EXPECT_EQ(error.domain(), "XMLPlistReaderErrorDomain") << bad;
    EXPECT_GT(error.code(), 0) << bad;
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(error.description().rfind("error parsing XML plist: ", 0), 0u) << error.description();
  }
}

// Documents from a target must not reach files or the network through
// entities or DTDs.
TEST(XMLPListReader, HostileDocumentsLoadNothing) {
  filetest::ScratchFolder tmp;
  const std::string secret = tmp / "secret.txt";
  filetest::writeFile(secret, "TOPSECRET");
  const std::string dtd = tmp / "evil.dtd";
  // marker has its text inline and leak points to the secret file. Loading the DTD alone would
  // thus already show as LOADED, even if the second file were not opened.
  filetest::writeFile(dtd, "<!ENTITY marker \"LOADED\">\n<!ENTITY leak SYSTEM \"file://" + secret + "\">\n");

  // A loopback listener that must never see a connection.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The port was left at 0, so bind let the kernel choose a free one; getsockname reads it back
  // for the URLs below.
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string http = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The brackets make the place of the reference visible: [] means that it contributed nothing.
  const std::string body = "<plist version=\"1.0\"><dict><key>k</key><string>[&xxe;]</string></dict></plist>";
  // The documents reach outward through an external entity, an external DTD and a parameter
  // entity, by file and by HTTP. The last one stays inside the document, and even its inline text
  // must not appear.
  const std::vector<std::string> documents = {
      "<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://" + secret + "\">]>" + body,
      "<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"" + http + "/entity\">]>" + body,
      "<!DOCTYPE plist SYSTEM \"file://" + dtd + "\"><plist version=\"1.0\"><dict><key>k</key>"
          "<string>[&marker;&leak;]</string></dict></plist>",
      "<!DOCTYPE plist SYSTEM \"" + http + "/plist.dtd\">" + body,
      "<!DOCTYPE plist [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><plist version=\"1.0\"><dict>"
          "<key>k</key><string>[&marker;&leak;]</string></dict></plist>",
      "<!DOCTYPE plist [<!ENTITY xxe \"inner\">]>" + body,
  };
  for (const auto& doc : documents) {
    Error error;
    auto d = parse(doc, &error);
    // Refusing the document and reading it with the reference left empty are both accepted; loaded
    // text is not.
    if (d) {
      auto s = d->stringNodeForKey("k");
      ASSERT_TRUE(s) << doc;
      EXPECT_EQ(s->stringValue(), "[]") << doc;
    } else {
      EXPECT_EQ(error.domain(), "XMLPlistReaderErrorDomain") << doc;
    }
  }
  // The kernel completes connections to a listening socket without waiting for accept, so an
  // attempt made during the parses would be queued here. The socket is non-blocking, so an empty
  // queue returns at once with EAGAIN.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(listener);
}

TEST(XMLPListReader, EntityExpansionBombIsNotExpanded) {
  std::string doc = "<!DOCTYPE plist [<!ENTITY a \"lollollollollollollollollollol\">";
  // Each of the ten entities b to k refers ten times to the one before it, so expanding k in full
  // would give ten to the power of ten copies of a.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    doc += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) doc += "&" + prev + ";";
    doc += "\">";
  }
  doc += "]><plist version=\"1.0\"><dict><key>k</key><string>&k;</string></dict></plist>";
  Error error;
  auto d = parse(doc, &error);
  if (d) {
    EXPECT_EQ(d->stringNodeForKey("k")->stringValue(), "");
  } else {
    EXPECT_EQ(error.domain(), "XMLPlistReaderErrorDomain");
  }
}

class XMLPListFileTest : public ::testing::Test {
 protected:
  filetest::ScratchFolder tmp;
  // A mask of 077 would reduce a plainly created 0664 file to 0600, so the mode check below passes
  // only if the writer sets the mode regardless of the mask.
  filetest::ScopedUmask mask{077};
};

TEST_F(XMLPListFileTest, WriteAndReadBack) {
  const std::string path = tmp / "settings.plist";
  DictNode d = sampleDict();
  Error error;
  ASSERT_TRUE(d.writeXMLToFile(path, kUID, kGID, &error)) << error.description();
  struct stat st;
  ASSERT_TRUE(filetest::lstatOf(path, &st));
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kGID);
  EXPECT_EQ(filetest::readFile(path), kGolden);
  // The finished file is the only entry, so no temporary file may stay behind beside it.
  EXPECT_EQ(filetest::entries(tmp.path()), std::vector<std::string>{"settings.plist"});

  auto back = DictNode::dictNodeWithContentsOfXMLFile(path, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_EQ(back->stringNodeForKey("s")->stringValue(), "a&b");
}

TEST_F(XMLPListFileTest, LinkAtPathIsReplacedAndItsTargetKept) {
  const std::string victim = tmp / "victim";
  filetest::writeFile(victim, "keep");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string path = tmp / "link.plist";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_TRUE(DictNode().writeXMLToFile(path, kUID, kGID, nullptr));
  struct stat st;
  ASSERT_TRUE(filetest::lstatOf(path, &st));
  // lstat looks at the path itself, so a regular file here means the link was replaced and not
  // written through.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(filetest::lstatOf(victim, &st));
  // The target keeps its owner, mode and content; had the writer followed the link, the owner
  // would now be kUID.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(filetest::readFile(victim), "keep");
}

TEST_F(XMLPListFileTest, FileFailures) {
  Error error;
  EXPECT_FALSE(DictNode::dictNodeWithContentsOfXMLFile(tmp / "missing", &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);

  const std::string garbage = tmp / "garbage.plist";
  filetest::writeFile(garbage, plist("<array/>"));
  EXPECT_FALSE(DictNode::dictNodeWithContentsOfXMLFile(garbage, &error));
  // A parse failure is wrapped: the domain changes and the path goes in front of the reader's
  // message. Failures to open the file keep UnixErrorDomain and the errno value.
  EXPECT_EQ(error.domain(), "DictNodeErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "error parsing " + garbage + ": expected root array in PList");

  // Only a regular file is read: never a link's target, never a FIFO (no
  // blocking without a writer), and no file beyond the size cap.
  const std::string good = tmp / "good.plist";
  ASSERT_TRUE(DictNode().writeXMLToFile(good, kUID, kGID, nullptr));
  // Shows that a regular file made the same way can be read, so the refusals below come from the
  // kind or size of the entry.
  ASSERT_TRUE(DictNode::dictNodeWithContentsOfXMLFile(good, &error)) << error.description();
  // make creates the entry when its case runs and returns the path; code is the errno value
  // expected for it.
  struct Case {
    const char* what;
    std::function<std::string()> make;
    int code;
  } cases[] = {
      {"link", [&] { std::string p = tmp / "link.plist"; symlink(good.c_str(), p.c_str()); return p; }, ELOOP},
      {"fifo", [&] { std::string p = tmp / "fifo.plist"; mkfifo(p.c_str(), 0600); return p; }, EINVAL},
      {"folder", [&] { std::string p = tmp / "folder.plist"; mkdir(p.c_str(), 0700); return p; }, EISDIR},
      {"huge sparse file", [&] {
         std::string p = tmp / "huge.plist";
         filetest::writeFile(p, plist("<dict/>"));
         // Extends the file to 1 GiB without writing data. Its start is still a valid document, so
         // the size is what must cause the refusal.
         truncate(p.c_str(), 1ll << 30);
         return p;
       }, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that an error left by the previous one cannot satisfy the checks.
    error = Error();
    EXPECT_FALSE(DictNode::dictNodeWithContentsOfXMLFile(c.make(), &error));
    EXPECT_EQ(error.domain(), "UnixErrorDomain");
    EXPECT_EQ(error.code(), c.code);
  }

  // The writer does not create missing parent folders.
  EXPECT_FALSE(DictNode().writeXMLToFile(tmp / "no/folder.plist", kUID, kGID, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
}

}  // namespace

/*
 * Checks the event-style property list parser, which reads a file and reports what it finds to a
 * delegate instead of building a tree. Recorder is that delegate and turns each call into a line
 * of text, so a test can compare the whole sequence at once, order included. The fixture's run
 * writes a document to disk, parses it and returns the lines: a complete parse ends with "end", a
 * failed one with "error". The recorder keeps its lines between parses, so a test that parses
 * again replaces it first.
 */
#include "keelson/plist/XMLPlistParser.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "keelson/io/support/ScratchFolder.h"
#include "keelson/shared/StringFormat.h"

namespace {

// Writes every event as one line.
class Recorder : public XMLPlistParserDelegate {
 public:
  std::vector<std::string> events;
  Error error;
  // Stays at -1 until an error is reported.
  int64_t line = -1;

  void parserDidStartDict(XMLPlistParser&, const std::string& key) override { add("startDict " + key); }
  void parserDidStartDictInArray(XMLPlistParser&, const std::string& key) override {
    add("startDictInArray " + key);
  }
  void parserDidStartArray(XMLPlistParser&, const std::string& key) override { add("startArray " + key); }
  void parserDidStartArrayInArray(XMLPlistParser&, const std::string& key) override {
    add("startArrayInArray " + key);
  }
  void parserFoundString(XMLPlistParser&, const std::string& v, const std::string& key) override {
    add("string " + v + " " + key);
  }
  void parserFoundStringInArray(XMLPlistParser&, const std::string& v, const std::string& key) override {
    add("stringInArray " + v + " " + key);
  }
  void parserFoundInteger(XMLPlistParser&, int32_t v, const std::string& key) override {
    // The %@ directive takes the std::string key, while %d matches the 32-bit value the parser
    // hands over.
    add(stringWithFormat("integer %d %@", v, key));
  }
  void parserFoundIntegerInArray(XMLPlistParser&, int32_t v, const std::string& key) override {
    add(stringWithFormat("integerInArray %d %@", v, key));
  }
  void parserFoundReal(XMLPlistParser&, double v, const std::string& key) override {
    // %f prints six decimals, so 0.5 is recorded as 0.500000.
    add(stringWithFormat("real %f %@", v, key));
  }
  void parserFoundRealInArray(XMLPlistParser&, double v, const std::string& key) override {
    add(stringWithFormat("realInArray %f %@", v, key));
  }
  void parserFoundBoolean(XMLPlistParser&, bool v, const std::string& key) override {
    add(std::string("boolean ") + (v ? "YES " : "NO ") + key);
  }
  void parserFoundBooleanInArray(XMLPlistParser&, bool v, const std::string& key) override {
    add(std::string("booleanInArray ") + (v ? "YES " : "NO ") + key);
  }
  void parserDidEndDict(XMLPlistParser&, const std::string& key) override { add("endDict " + key); }
  void parserDidEndDictInArray(XMLPlistParser&, const std::string& key) override { add("endDictInArray " + key); }
  void parserDidEndArray(XMLPlistParser&, const std::string& key) override { add("endArray " + key); }
  void parserDidEndArrayInArray(XMLPlistParser&, const std::string& key) override {
    add("endArrayInArray " + key);
  }
  // The event line is the same for every failure; tests tell failures apart by the error and line
  // kept here. The last argument is not recorded.
  void parserParseErrorOccurred(XMLPlistParser&, const Error& e, int64_t l, int64_t) override {
    error = e;
    line = l;
    add("error");
  }
  void parserDidEndPlist(XMLPlistParser&) override { add("end"); }

 private:
  void add(std::string e) { events.push_back(std::move(e)); }
};

class XMLPlistParserTest : public ::testing::Test {
 protected:
  // Each call overwrites the same doc.plist, which stays on disk afterwards for a test to parse
  // again. The result is a copy of all lines since the recorder was last replaced.
  std::vector<std::string> run(const std::string& xml) {
    const std::string path = tmp / "doc.plist";
    filetest::writeFile(path, xml);
    XMLPlistParser parser(path);
    // The parser gets a pointer to a fixture member, which outlives this local parser.
    parser.setDelegate(&recorder);
    parser.parse();
    return recorder.events;
  }

  filetest::ScratchFolder tmp;
  Recorder recorder;
};

using Events = std::vector<std::string>;

// Array elements have no key of their own, so they are reported with the key of their array. The
// root dictionary produces no start or end event.
TEST_F(XMLPlistParserTest, ArrayUnderRootKey) {
  EXPECT_EQ(run("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>list</key>\n  <array>\n"
                "    <string>x</string>\n    <string>y</string>\n  </array>\n</dict>\n</plist>\n"),
            (Events{"startArray list", "stringInArray x list", "stringInArray y list", "endArray list", "end"}));
}

// Everything directly inside nested arrays still carries the outermost key a, while a dictionary
// in an array goes back to its own keys, as k shows. This parser is more lenient than the tree
// reader: 99999999999 is clamped to the 32-bit maximum and the real abc becomes 0 without an
// error. It also undoes only the XML escaping, so a&amp;amp;b is reported as a&amp;b.
TEST_F(XMLPlistParserTest, NestedContainersAndValueKinds) {
  EXPECT_EQ(run("<plist version=\"1.0\"><dict>"
                "<key>n</key><integer>-42</integer>"
                "<key>big</key><integer>99999999999</integer>"
                "<key>r</key><real>0.5</real>"
                "<key>bad</key><real>abc</real>"
                "<key>t</key><true/>"
                "<key>d</key><dict><key>f</key><false/></dict>"
                "<key>a</key><array>"
                "<integer>1</integer><real>2</real><true/>"
                "<array><string>deep</string></array>"
                "<dict><key>k</key><string>v</string></dict>"
                "</array>"
                "<key>after</key><string>a&amp;amp;b</string>"
                "</dict></plist>"),
            (Events{"integer -42 n",
                    "integer 2147483647 big",
                    "real 0.500000 r",
                    "real 0.000000 bad",
                    "boolean YES t",
                    "startDict d",
                    "boolean NO f",
                    "endDict d",
                    "startArray a",
                    "integerInArray 1 a",
                    "realInArray 2.000000 a",
                    "booleanInArray YES a",
                    "startArrayInArray a",
                    "stringInArray deep a",
                    "endArrayInArray a",
                    "startDictInArray a",
                    "string v k",
                    "endDictInArray a",
                    "endArray a",
                    "string a&amp;b after",
                    "end"}));
}

TEST_F(XMLPlistParserTest, ErrorsReachOnlyTheDelegate) {
  // The wrong closing tag is on the third line. The string before it was never completed, so no
  // event precedes the error.
  EXPECT_EQ(run("<plist version=\"1.0\"><dict>\n<key>a</key>\n<string>x</dict></plist>"), (Events{"error"}));
  EXPECT_EQ(recorder.error.domain(), "XMLPlistParserErrorDomain");
  EXPECT_GT(recorder.error.code(), 0);
  EXPECT_EQ(recorder.line, 3);

  recorder = Recorder();
  XMLPlistParser missing(tmp / "missing.plist");
  missing.setDelegate(&recorder);
  // A file that cannot be opened takes the same delegate call as a syntax error; only the domain
  // and code differ.
  missing.parse();
  EXPECT_EQ(recorder.events, Events{"error"});
  EXPECT_EQ(recorder.error.domain(), "UnixErrorDomain");
  EXPECT_EQ(recorder.error.code(), ENOENT);

  recorder = Recorder();
  EXPECT_EQ(run(""), Events{"error"});

  // Without a delegate nothing is reported and nothing breaks.
  XMLPlistParser silent(tmp / "doc.plist");
  // doc.plist is still empty from the run above, so this parse takes the error path with no
  // delegate to report to.
  silent.parse();
}

TEST_F(XMLPlistParserTest, ExternalEntitiesAreNotLoaded) {
  const std::string secret = tmp / "secret.txt";
  filetest::writeFile(secret, "TOPSECRET");
  Events events = run("<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://" + secret +
                      "\">]><plist version=\"1.0\"><dict><key>k</key><string>[&xxe;]</string></dict></plist>");
  // Whether the parse succeeds is left open; what counts is that no event carries the text of the
  // other file.
  for (const auto& e : events) EXPECT_EQ(e.find("TOPSECRET"), std::string::npos) << e;
}

}  // namespace

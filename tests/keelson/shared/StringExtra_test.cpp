/*
 * Checks a set of string helpers: hex and Base64, random identifiers, slashes and URL escaping,
 * comparison, unused file names, the email pattern and the scrambling of secrets. Most tests run a
 * table of inputs through one helper. Those that touch the file system work in a temporary folder
 * that removes itself, and the logging test swaps in a sink that records messages.
 */
#include "keelson/shared/StringExtra.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <vector>

#include "keelson/shared/Log.h"

namespace {

Data bytes(std::initializer_list<int> list) {
  Data d;
  for (int b : list) d.push_back(static_cast<uint8_t>(b));
  return d;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kiv-stringextra-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  void touch(const std::string& name) const {
    int fd = open((path_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // ASSERT_GE returns from the function on failure, which works only because touch returns void;
    // it also keeps close from getting -1.
    ASSERT_GE(fd, 0);
    close(fd);
  }

 private:
  std::string path_;
};

// Records message texts only. The lock allows for lines that arrive from several threads.
class CapturingSink : public LogSink {
 public:
  void writeLine(int64_t, const std::string& message, bool) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace

TEST(StringExtra, HexInBothDirections) {
  EXPECT_EQ(hexStringWithData(Data{}), "");
  EXPECT_EQ(hexStringWithData(bytes({0x00, 0x0a, 0xff, 0x7f})), "000aff7f");
  const uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(hexStringWithBytes(raw, 4), "deadbeef");
  EXPECT_EQ(hexStringWithBytes(raw, 0), "");

  struct Case {
    const char* text;
    std::optional<Data> result;
  };
  // Digits are read in pairs: "abc" gives ab and drops the c. The dropped character need not be a
  // digit, so "00x" passes, but a non-ASCII one in the same place still fails the whole text.
  const std::vector<Case> cases = {
      {"0aFf", bytes({0x0a, 0xff})},
      {"abc", bytes({0xab})},       // a last odd character is ignored
      {"", Data{}},
      {"a", Data{}},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"0 ", std::nullopt},
      {"-1", std::nullopt},
      {"00\xc3\xa9", std::nullopt},  // non-ASCII anywhere fails
      {"00x", bytes({0x00})},
  };
  for (const Case& c : cases) {
    Error error;
    std::optional<Data> got = hexStringToData(c.text, &error);
    EXPECT_EQ(got, c.result) << c.text;
    if (!c.result) {
      EXPECT_EQ(error.domain(), "NSStringExtraErrorDomain") << c.text;
      EXPECT_EQ(error.code(), -1) << c.text;
      EXPECT_EQ(error.description(), std::string("invalid hex string ") + c.text);
    }
  }
  EXPECT_EQ(hexStringToData("zz", nullptr), std::nullopt);
}

TEST(StringExtra, DecodeBase64Table) {
  struct Case {
    const char* text;
    std::string result;
  };
  // Four characters carry three bytes, and decoding keeps what came before the point where it
  // stops: "QUJD!QUJD" gives ABC. Line breaks are skipped instead of ending it. Non-ASCII text is
  // the exception, as even the good start is dropped.
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJD\r\nREVG", "ABCDEF"},
      {"QUJD\nREVG\n", "ABCDEF"},
      {"", ""},
      {"QUJD\xc3\xa9", ""},          // non-ASCII text gives nothing at all
      {"QUJDREVG=QUJD", "ABCDEF"},   // stops at "="
      {"QUJD!QUJD", "ABC"},          // stops at a character outside the alphabet
      {"=QUJD", ""},
      {"QUI", "AB"},                 // a missing last character counts as absent
      {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringFromData(decodeBase64(c.text)), c.result) << c.text;
  }
}

TEST(StringExtra, RandomUUIDsAndCharacters) {
  // The fixed 4 is the version of a random UUID, and the 8, 9, A or B that opens the fourth group
  // is its variant. Letters must be upper case.
  const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string u = stringWithRandomUUID();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);

  std::string chars = stringWithRandomCharacters(500);
  EXPECT_EQ(chars.size(), 500u);
  EXPECT_TRUE(std::regex_match(chars, std::regex("^[A-Za-z0-9]+$")));
  EXPECT_EQ(stringWithRandomCharacters(0), "");
}

TEST(StringExtra, SlashAndEscapingTexts) {
  struct Case {
    const char* text;
    const char* deleting;
    const char* appending;
    const char* slashedText;
  };
  // Deleting takes off one slash at most and leaves "/" alone. Appending adds one only where none
  // ends the text, while slashed adds one even after a slash, except for "/" itself: "a/" becomes
  // "a//".
  const std::vector<Case> cases = {
      {"/", "/", "/", "/"},
      {"a//", "a/", "a//", "a///"},
      {"a/", "a", "a/", "a//"},
      {"a", "a", "a/", "a/"},
      {"", "", "/", "/"},
      {"/x/y", "/x/y", "/x/y/", "/x/y/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringByDeletingTrailingSlash(c.text), c.deleting) << c.text;
    EXPECT_EQ(stringByAppendingTrailingSlash(c.text), c.appending) << c.text;
    EXPECT_EQ(slashed(c.text), c.slashedText) << c.text;
  }

  EXPECT_EQ(stringByEscapingURLCharacters("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(stringByEscapingURLCharacters("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(stringByEscapingURLCharacters("!*'();:@&=+$,/?%#[]"),
            "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
  // Escaping works on the UTF-8 bytes, so one character of two bytes becomes two escapes.
  EXPECT_EQ(stringByEscapingURLCharacters("\xc3\xa9"), "%C3%A9");
  // The explicit length keeps the zero byte in the string; without it the text would end after
  // "a".
  EXPECT_EQ(stringByEscapingURLCharacters(std::string("a\0b", 3)), "a%00b");
}

TEST(StringExtra, CompareByLengthAndEquality) {
  // Length decides first, and only texts of equal length are compared by content, so "zz" comes
  // before "aaa".
  EXPECT_LT(compareByLength("zz", "aaa"), 0);
  EXPECT_GT(compareByLength("aaa", "zz"), 0);
  EXPECT_LT(compareByLength("abc", "abd"), 0);
  EXPECT_EQ(compareByLength("abc", "abc"), 0);
  // Length counts characters, not bytes: "é" is one character of two bytes.
  EXPECT_LT(compareByLength("\xc3\xa9", "ab"), 0);

  EXPECT_TRUE(stringIsEqualToString(std::nullopt, std::nullopt));
  EXPECT_TRUE(stringIsEqualToString(std::string("a"), std::string("a")));
  EXPECT_FALSE(stringIsEqualToString(std::string("a"), std::nullopt));
  // An absent string differs from an empty one, though two absent strings are equal.
  EXPECT_FALSE(stringIsEqualToString(std::nullopt, std::string("")));
  EXPECT_FALSE(stringIsEqualToString(std::string("a"), std::string("b")));
}

TEST(StringExtra, UniquePathSkipsExistingEntries) {
  TempDir dir;
  const std::string p = dir.path();
  // The steps build on each other: each file created here takes the name that was just offered, so
  // the following call must count one further. Numbering starts at 2.
  EXPECT_EQ(stringWithUniquePath(p + "/report.txt"), p + "/report.txt");
  dir.touch("report.txt");
  EXPECT_EQ(stringWithUniquePath(p + "/report.txt"), p + "/report_2.txt");
  dir.touch("report_2.txt");
  EXPECT_EQ(stringWithUniquePath(p + "/report.txt"), p + "/report_3.txt");

  dir.touch("noext");
  EXPECT_EQ(stringWithUniquePath(p + "/noext"), p + "/noext_2");
  dir.touch("archive.tar.gz");
  // The number goes before the last extension only, so "archive.tar.gz" is split into
  // "archive.tar" and ".gz".
  EXPECT_EQ(stringWithUniquePath(p + "/archive.tar.gz"), p + "/archive.tar_2.gz");

  // A dangling symbolic link is an existing entry: writing there would
  // follow it.
  ASSERT_EQ(symlink("/nonexistent/target", (p + "/link.dat").c_str()), 0);
  EXPECT_EQ(stringWithUniquePath(p + "/link.dat"), p + "/link_2.dat");
}

TEST(StringExtra, EmailAddressPattern) {
  EXPECT_TRUE(isValidEmailAddress("someone@example.com"));
  EXPECT_TRUE(isValidEmailAddress("a.b+c@mail.example-host.co.uk"));
  EXPECT_FALSE(isValidEmailAddress("someone@example.c"));
  EXPECT_FALSE(isValidEmailAddress("someone@example"));
  EXPECT_FALSE(isValidEmailAddress("@example.com"));
  // The last part of the domain must be two or more letters, which rules out both "c" and "com1".
  EXPECT_FALSE(isValidEmailAddress("someone@example.com1"));
  EXPECT_FALSE(isValidEmailAddress("someone@example.com\n"));
}

TEST(StringExtra, ScrambledSecretsRoundTrip) {
  for (std::string clear : {std::string("s3cr3t-Client_Secret"), std::string(""),
                            std::string("\xc3\xa9t\xc3\xa9"), std::string("\x01\x7f\x2a\x2b")}) {
    std::string encoded = kivEncodedString(clear);
    // Each byte becomes two hex digits, so the length of the secret can be read from the encoded
    // form.
    EXPECT_EQ(encoded.size(), clear.size() * 2);
    EXPECT_TRUE(std::regex_match(encoded, std::regex("^[0-9a-f]*$"))) << encoded;
    EXPECT_EQ(kivDecodedString(encoded), clear);
  }
  // The scrambled form is not the plain hex of the text.
  EXPECT_NE(kivEncodedString("abc"), hexStringWithData(dataFromString("abc")));
  // Encoding subtracts the offset from each byte before writing it as hex. The cast to uint8_t
  // wraps below zero, so every byte value has an encoded form.
  EXPECT_EQ(kivEncodedString("A"), hexStringWithData(Data{static_cast<uint8_t>('A' - kKivScrambleOffset)}));
}

TEST(StringExtra, ScrambledSecretFailuresNeverLogTheText) {
  CapturingSink sink;
  LogOutput::setSink(&sink);
  // The hex decoder's own error quotes its input, so kivDecodedString must not pass that text on
  // to the log.
  const std::string damaged = "6c6d6eZZ6f";
  EXPECT_EQ(kivDecodedString(damaged), std::nullopt);
  // Bytes that do not form UTF-8 once unscrambled give nothing.
  Data invalid = {static_cast<uint8_t>(0xff - kKivScrambleOffset)};
  EXPECT_EQ(kivDecodedString(hexStringWithData(invalid)), std::nullopt);
  // The sink is a local object, so it is detached before the ASSERT below can leave the test
  // early.
  LogOutput::setSink(nullptr);
  // Only the bad hex text logs a line; the text that is not UTF-8 gives nothing without logging.
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_NE(sink.lines[0].find("failed to decode hex string: "), std::string::npos);
  EXPECT_EQ(sink.lines[0].find(damaged), std::string::npos) << sink.lines[0];
}

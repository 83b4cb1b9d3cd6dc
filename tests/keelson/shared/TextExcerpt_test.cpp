// Excerpts of outside texts: short texts unchanged, long ones cut to the
// bound on a UTF-8 boundary with the "…" marker.
#include "keelson/shared/TextExcerpt.h"

#include <gtest/gtest.h>

#include "keelson/shared/UTF8.h"

TEST(TextExcerptTest, LongTextsAreCutOnACharacterBoundaryWithAMarker) {
  const std::string marker = "\xE2\x80\xA6";
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"short", "abc", 10, "abc"},
      {"exactly the bound", "abcdefghij", 10, "abcdefghij"},
      {"ascii", "abcdefghijk", 10, "abcdefg" + marker},
      // "é" is 2 bytes, "€" 3 and "😀" 4: a cut inside one moves before it.
      {"inside a 2-byte character", "abcdef\xC3\xA9xyz", 10, "abcdef" + marker},
      {"inside a 3-byte character", "abcde\xE2\x82\xACxyz", 10, "abcde" + marker},
      {"inside a 4-byte character", "abcd\xF0\x9F\x98\x80xyz", 10, "abcd" + marker},
      {"after a whole character", "abcde\xC3\xA9xyzuvw", 10, "abcde\xC3\xA9" + marker},
      {"bound below the marker", "abcdef", 2, marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = textExcerpt(c.text, c.max);
    EXPECT_EQ(out, c.expected);
    if (c.max >= marker.size()) {
      EXPECT_LE(out.size(), c.max);
    }
    EXPECT_TRUE(isValidUTF8(out));
  }
}

TEST(TextExcerptTest, ABodyOfManyMiBBecomesAFewKiB) {
  const Data body(24 * 1024 * 1024, 'x');
  const std::string out = textExcerpt(body);
  EXPECT_LE(out.size(), kMaxTextExcerptBytes);
  EXPECT_GT(out.size(), kMaxTextExcerptBytes - 8);
  EXPECT_EQ(out.substr(0, 10), "xxxxxxxxxx");
}

// What a program's caller chose: short texts as they are, long ones cut
// with their length; a list by its count, its total length and the first
// few of its texts, however many megabytes the caller passed.
TEST(TextExcerptTest, ACallersTextsAreCountedMeasuredAndCut) {
  const std::string marker = "\xE2\x80\xA6";
  EXPECT_EQ(callerTextExcerpt(""), "");
  EXPECT_EQ(callerTextExcerpt(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(callerTextExcerpt(std::string(257, 'a')), std::string(253, 'a') + marker + " (257 bytes)");

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {"none", {}, "0 arguments, 0 bytes: ()"},
      {"one", {"setpermissions"}, "1 argument, 14 bytes: (setpermissions)"},
      {"install", {"installupdate", "501", "20", "YES"}, "4 arguments, 21 bytes: (installupdate, 501, 20, YES)"},
      {"an empty one", {"", "x"}, "2 arguments, 1 bytes: (, x)"},
      {"more than shown", {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       "9 arguments, 9 bytes: (1, 2, 3, 4, 5, 6, 7, 8, " + marker + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(argumentsExcerpt(c.arguments), c.expected);
  }

  // 45 arguments of 131071 bytes (the kernel's limit for one): a few KiB.
  const std::vector<std::string> huge(45, std::string(131071, 'x'));
  const std::string out = argumentsExcerpt(huge);
  EXPECT_EQ(out.rfind("45 arguments, 5898195 bytes: (" + std::string(253, 'x') + marker + " (131071 bytes), ", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - marker.size() - 3), ", " + marker + ")");
  EXPECT_LE(out.size(), 2560u);
  EXPECT_TRUE(isValidUTF8(out));
}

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

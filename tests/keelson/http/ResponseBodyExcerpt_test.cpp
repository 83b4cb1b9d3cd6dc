#include "keelson/http/ResponseBodyExcerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Whether `text` ends on a whole UTF-8 character.
bool endsOnACharacter(const std::string& text) {
  size_t i = text.size();
  size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i, ++continuation;
  if (i == 0) return continuation == 0;
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  const size_t want = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return continuation == want;
}

}  // namespace

TEST(ResponseBodyExcerpt, ShortBodiesWholeLongOnesCutWithTheirSize) {
  EXPECT_EQ(responseTextExcerpt("<Error>\r\n<Code>x</Code>\n</Error>"), "<Error><Code>x</Code></Error>");
  // Line feeds do not count against the bound.
  EXPECT_EQ(responseTextExcerpt(std::string(kMaxLoggedBodyBytes, 'a') + "\r\n"), std::string(kMaxLoggedBodyBytes, 'a'));

  const std::string big(24 * 1024 * 1024, 'b');
  const std::string cut = responseBodyExcerpt(Data(big.begin(), big.end()));
  EXPECT_EQ(cut, std::string(kMaxLoggedBodyBytes, 'b') + " ... (25165824 bytes in all)");

  // A character of several bytes across the cut goes whole or not at all.
  for (size_t lead = 0; lead < 4; ++lead) {
    std::string text = std::string(kMaxLoggedBodyBytes - 3 + lead, 'c');
    for (int i = 0; i < 100; ++i) text += "\xE2\x82\xAC";  // the euro sign
    const std::string excerpt = responseTextExcerpt(text);
    const std::string shown = excerpt.substr(0, excerpt.find(" ... ("));
    EXPECT_TRUE(endsOnACharacter(shown)) << lead;
    EXPECT_LE(shown.size(), kMaxLoggedBodyBytes);
    EXPECT_GE(shown.size(), kMaxLoggedBodyBytes - 3);
  }
}

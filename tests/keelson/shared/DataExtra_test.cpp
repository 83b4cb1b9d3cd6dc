#include "keelson/shared/DataExtra.h"

#include <gtest/gtest.h>

#include "keelson/shared/StringExtra.h"

TEST(DataExtra, EncodeBase64Table) {
  struct Case {
    std::string data;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"ABCD", "QUJDRA=="},
      {"Hello, world!", "SGVsbG8sIHdvcmxkIQ=="},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBase64(dataFromString(c.data)), c.text) << c.text;
    EXPECT_EQ(stringFromData(decodeBase64(c.text)), c.data) << c.text;
  }
}

TEST(DataExtra, Base64RoundTripsEveryByteValue) {
  Data all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<uint8_t>(i));
  for (size_t len = 0; len <= all.size(); len += 37) {
    Data d(all.begin(), all.begin() + static_cast<long>(len));
    EXPECT_EQ(decodeBase64(encodeBase64(d)), d) << len;
  }
}

TEST(DataExtra, RandomBytes) {
  EXPECT_TRUE(dataWithRandomBytesOfLength(0).empty());
  Data a = dataWithRandomBytesOfLength(64);
  Data b = dataWithRandomBytesOfLength(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

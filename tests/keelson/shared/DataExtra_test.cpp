/*
 * Checks the byte-buffer helpers: base64 both ways, random bytes, and compression chosen by a type
 * number. Compression is tested through two forms, one that returns a new buffer and one that
 * fills a caller's buffer under a size limit. Input is stored with one type and then read back
 * with the same type, or with the other to prove that a mismatch fails with the decoder's own
 * error domain.
 */
#include "keelson/shared/DataExtra.h"

#include <gtest/gtest.h>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/StringExtra.h"

TEST(DataExtra, EncodeBase64Table) {
  struct Case {
    std::string data;
    const char* text;
  };
  // The rows cover the three padding cases. The last row needs an explicit length of 4, since its
  // zero byte would otherwise end the string, and its bytes reach both '+' and '/'.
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
  // 37 leaves a remainder of 1 modulo 3, so the lengths 0, 37, 74 and so on cycle through the
  // three padding cases.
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

TEST(DataExtra, CompressAndUncompressByType) {
  const Data input = dataFromString(std::string(10000, 'k') + "tail");
  // Types 7 and -1 are unknown here; they behave like no compression and hand the input back
  // unchanged instead of failing.
  for (int32_t type : {kCompressionTypeNone, 7, -1}) {
    EXPECT_EQ(compress(input, type, nullptr), input) << type;
    EXPECT_EQ(uncompress(input, type, nullptr), input) << type;
  }
  for (int32_t type : {kCompressionTypeGzip, kCompressionTypeLZ4}) {
    Error error;
    std::optional<Data> stored = compress(input, type, &error);
    ASSERT_TRUE(stored) << type << ": " << error.description();
    EXPECT_LT(stored->size(), input.size()) << type;
    EXPECT_EQ(uncompress(*stored, type, &error), input) << type;
    EXPECT_EQ(compress(Data{}, type, nullptr), Data{}) << type;
    EXPECT_EQ(uncompress(Data{}, type, nullptr), Data{}) << type;
  }
  // Data stored with one type does not decode as the other.
  Error error;
  EXPECT_EQ(uncompress(*compress(input, kCompressionTypeGzip, nullptr), kCompressionTypeLZ4, &error),
            std::nullopt);
  EXPECT_EQ(error.domain(), "LZ4ErrorDomain");
  EXPECT_EQ(uncompress(*compress(input, kCompressionTypeLZ4, nullptr), kCompressionTypeGzip, &error),
            std::nullopt);
  EXPECT_EQ(error.domain(), "GunzipErrorDomain");
  // This accessor's string differs from the domain that the failed LZ4 decode above carries, so
  // comparing an error's domain with it would not match.
  EXPECT_STREQ(lz4ErrorDomain(), "NSDataLZ4ErrorDomain");
}

// One output buffer serves chunk after chunk, larger and smaller, of every
// type: each result is exactly its own chunk, never with bytes left over
// from the one before; the limit holds as for a new buffer.
TEST(DataExtra, UncompressIntoAReusedBuffer) {
  std::vector<Data> inputs;
  for (size_t length : {70000u, 3u, 0u, 150000u, 1u, 4096u}) {
    Data d(length);
    for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>((i * 31) % 251);
    inputs.push_back(std::move(d));
  }
  for (int32_t type : {kCompressionTypeNone, kCompressionTypeGzip, kCompressionTypeLZ4}) {
    Data out;
    for (const Data& input : inputs) {
      Data stored = *compress(input, type, nullptr);
      Error error;
      ASSERT_TRUE(uncompress(stored.data(), stored.size(), type, input.size(), out, &error))
          << type << ": " << error.description();
      EXPECT_EQ(out, input) << type << " " << input.size();
      // With an empty input, size() - 1 would wrap around to a huge limit, and there would be
      // nothing to exceed.
      if (input.empty()) continue;
      // One byte under the real size must fail for uncompressed data too. The same buffer then
      // serves the next chunk, so a failed call must not spoil a later one.
      EXPECT_FALSE(uncompress(stored.data(), stored.size(), type, input.size() - 1, out, &error)) << type;
      EXPECT_EQ(error.code(), -28) << type;
    }
  }
}

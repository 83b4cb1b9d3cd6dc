#include "repo/RollingChecksumChunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "keelson/io/DataInputStream.h"

namespace {

// `length` bytes of xorshift32 output (the low byte of each state), or of
// zeros, made as they are read; optionally ends early to act as a short file.
class PatternInputStream : public InputStream {
 public:
  PatternInputStream(uint64_t length, uint32_t seed) : length_(length), x_(seed) {}
  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error*) override {
    uint64_t n = std::min(bufferLength, length_ - pos_);
    for (uint64_t i = 0; i < n; i++) {
      if (x_ == 0) {
        buffer[i] = 0;
        continue;
      }
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      buffer[i] = static_cast<uint8_t>(x_);
    }
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  std::string description() const override { return "pattern"; }

 private:
  const uint64_t length_;
  uint32_t x_;
  uint64_t pos_ = 0;
};

std::vector<uint64_t> cut(uint64_t length, uint32_t seed, uint64_t streamLength = UINT64_MAX) {
  if (streamLength == UINT64_MAX) streamLength = length;
  auto bis = std::make_shared<BufferedInputStream>(
      std::make_shared<PatternInputStream>(streamLength, seed));
  RollingChecksumChunker chunker(bis, length);
  Data buffer;
  std::vector<uint64_t> lengths;
  while (chunker.hasMoreChunks()) {
    uint64_t chunkLength = 99;
    Error error;
    EXPECT_TRUE(chunker.nextChunk(100, buffer, &chunkLength, &error)) << error.description();
    lengths.push_back(chunkLength);
    if (lengths.size() > 10) break;
  }
  return lengths;
}

}  // namespace

// The boundaries were computed by an independent Python model of the
// checksum over the same xorshift32 bytes: two are made by the checksum, one
// by the 15,000,000-byte limit, and the input's end makes the last.
TEST(RollingChecksumChunker, BoundariesOfPseudoRandomInput) {
  std::vector<uint64_t> expected = {13709876, 2445832, 15000000, 8844292};
  EXPECT_EQ(cut(40000000, 2463534242u), expected);
  // The same input cut again gives the same chunks.
  EXPECT_EQ(cut(40000000, 2463534242u), expected);
}

TEST(RollingChecksumChunker, ChunkBytesAreTheInputInOrder) {
  const uint64_t length = 3000000;
  Data all(length);
  PatternInputStream source(length, 99);
  ASSERT_EQ(source.read(all.data(), length, nullptr), static_cast<int64_t>(length));
  auto bis = std::make_shared<BufferedInputStream>(
      std::make_shared<DataInputStream>(all, "input"));
  RollingChecksumChunker chunker(bis, length);
  Data buffer, joined;
  while (chunker.hasMoreChunks()) {
    uint64_t chunkLength = 0;
    ASSERT_TRUE(chunker.nextChunk(100, buffer, &chunkLength, nullptr));
    EXPECT_GE(buffer.size(), chunker.maxChunkSize());
    joined.insert(joined.end(), buffer.begin(), buffer.begin() + chunkLength);
  }
  EXPECT_EQ(joined, all);
}

TEST(RollingChecksumChunker, InputLengthEdges) {
  struct Case {
    uint64_t length;
    uint32_t seed;  // 0: zeros, whose checksum never meets the condition
    std::vector<uint64_t> expected;
  } cases[] = {
      {0, 1, {0}},
      {2499999, 1, {2499999}},
      {40000000, 0, {15000000, 15000000, 10000000}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.length, c.seed), c.expected) << c.length;

  // From 2,500,000 bytes on the checksum cuts: every chunk but the last is
  // longer than 1,000,000 bytes, and hasMoreChunks stays true until all the
  // bytes have been handed out.
  for (uint32_t seed : {3u, 5u, 8u}) {
    std::vector<uint64_t> lengths = cut(2500000, seed);
    uint64_t total = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], 1000001u);
      }
      EXPECT_GT(lengths[i], 0u);
      total += lengths[i];
    }
    EXPECT_EQ(total, 2500000u);
  }
}

TEST(RollingChecksumChunker, AfterTheLastChunkALengthOfZero) {
  auto bis = std::make_shared<BufferedInputStream>(std::make_shared<PatternInputStream>(2600000, 0));
  RollingChecksumChunker chunker(bis, 2600000);
  Data buffer;
  uint64_t chunkLength = 0;
  ASSERT_TRUE(chunker.nextChunk(100, buffer, &chunkLength, nullptr));
  EXPECT_EQ(chunkLength, 2600000u);
  EXPECT_FALSE(chunker.hasMoreChunks());
  ASSERT_TRUE(chunker.nextChunk(100, buffer, &chunkLength, nullptr));
  EXPECT_EQ(chunkLength, 0u);
}

TEST(RollingChecksumChunker, ShortStreamFails) {
  for (uint64_t length : {1000u, 3000000u}) {
    auto bis = std::make_shared<BufferedInputStream>(
        std::make_shared<PatternInputStream>(length - 10, 0));
    RollingChecksumChunker chunker(bis, length);
    Data buffer;
    uint64_t chunkLength = 12345;
    Error error;
    EXPECT_FALSE(chunker.nextChunk(100, buffer, &chunkLength, &error)) << length;
    EXPECT_EQ(error.domain(), BufferedInputStream::errorDomain());
    EXPECT_EQ(error.code(), BufferedInputStream::kErrorEOF);
    EXPECT_EQ(chunkLength, 12345u);
  }
}

TEST(RollingChecksumChunker, ThrottlingSleepsEveryPercentTimes30000Bytes) {
  struct Case {
    int32_t percent;
    int expectedSleeps;
  } cases[] = {
      // 2,600,000 bytes of zeros in one chunk; a sleep once more than
      // p x 30,000 bytes were read since the last one.
      {100, 0},
      {150, 0},
      {99, 0},
      {50, 1},
      {10, 8},
      {1, 86},
  };
  for (const auto& c : cases) {
    auto bis =
        std::make_shared<BufferedInputStream>(std::make_shared<PatternInputStream>(2600000, 0));
    RollingChecksumChunker chunker(bis, 2600000);
    int sleeps = 0;
    chunker.setSleepFunction([&](double seconds) {
      EXPECT_DOUBLE_EQ(seconds, 0.1);
      sleeps++;
    });
    Data buffer;
    uint64_t chunkLength = 0;
    ASSERT_TRUE(chunker.nextChunk(c.percent, buffer, &chunkLength, nullptr));
    EXPECT_EQ(sleeps, c.expectedSleeps) << c.percent;
  }
}

/*
 * Checks a codec whose chunks are a four-byte big-endian length followed by one raw LZ4 block.
 * Helpers build repeatable inputs and forge length fields, so that a test can pair a valid block
 * with a false length. The tests cover the layout, round trips, the error for each kind of damage,
 * use from several threads, and a caller's limit on the decoded size.
 */
#include "keelson/shared/LZ4Compressor.h"
#include "keelson/shared/ErrorCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

#include "keelson/shared/DataExtra.h"

namespace {

// The fixed seed makes a failing input repeatable. Bytes like these hardly compress, so they cover
// chunks that are no smaller than their input.
Data randomData(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Data d(n);
  for (auto& b : d) b = static_cast<uint8_t>(gen());
  return d;
}

Data textData(size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  Data d;
  d.reserve(n);
  // The step of 7 shares no factor with the 55 characters of the word list, so each character is
  // visited once before the text repeats. The 55-byte period gives LZ4 matches to find.
  for (size_t i = 0; d.size() < n; i++) d.push_back(static_cast<uint8_t>(words[(i * 7) % words.size()]));
  return d;
}

// Joins any length to any block, most significant byte first: n = 1021 (0x3fd) gives 00 00 03 fd
// before the block.
Data withLengthField(uint32_t n, const Data& block) {
  Data d(4 + block.size());
  d[0] = static_cast<uint8_t>(n >> 24);
  d[1] = static_cast<uint8_t>(n >> 16);
  d[2] = static_cast<uint8_t>(n >> 8);
  d[3] = static_cast<uint8_t>(n);
  std::copy(block.begin(), block.end(), d.begin() + 4);
  return d;
}

void expectLZ4Failure(const Data& chunk, const std::string& description) {
  Error error;
  EXPECT_EQ(lz4Inflate(chunk, &error), std::nullopt) << description;
  EXPECT_EQ(error.domain(), "LZ4ErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), description);
}

}  // namespace

TEST(LZ4Compressor, ChunkLayout) {
  std::optional<Data> chunk = lz4Deflate(dataFromString("abc"), nullptr);
  ASSERT_TRUE(chunk);
  ASSERT_GT(chunk->size(), 4u);
  EXPECT_EQ(Data(chunk->begin(), chunk->begin() + 4), (Data{0, 0, 0, 3}));
  // One LZ4 block of literals only: token 0x30, then the three bytes.
  EXPECT_EQ(Data(chunk->begin() + 4, chunk->end()), (Data{0x30, 'a', 'b', 'c'}));
  EXPECT_EQ(lz4Inflate(*chunk, nullptr), dataFromString("abc"));
}

TEST(LZ4Compressor, RoundTrips) {
  const std::vector<Data> inputs = {
      Data{}, Data{0x42}, textData(100), textData(1 << 20), randomData(100000, 1),
      Data(20 * 1000 * 1000, 0),  // near LZ4's largest ratio
  };
  for (const Data& input : inputs) {
    Error error;
    std::optional<Data> chunk = lz4Deflate(input, &error);
    ASSERT_TRUE(chunk) << input.size() << ": " << error.description();
    // Empty input becomes an empty chunk, without even a length field; inflating it must still
    // give empty data rather than the error for too few bytes.
    if (input.empty()) {
      EXPECT_TRUE(chunk->empty());
    }
    std::optional<Data> back = lz4Inflate(*chunk, &error);
    ASSERT_TRUE(back) << input.size() << ": " << error.description();
    EXPECT_TRUE(*back == input) << input.size();
  }
}

TEST(LZ4Compressor, EmptyChunksGiveEmptyData) {
  EXPECT_EQ(lz4Inflate(Data{}, nullptr), Data{});
  EXPECT_EQ(lz4Inflate(Data{0, 0, 0, 0}, nullptr), Data{});
  EXPECT_EQ(lz4Inflate(Data{0, 0, 0, 0, 0x00}, nullptr), Data{});  // an empty LZ4 block
}

TEST(LZ4Compressor, DamagedChunksFail) {
  const Data input = textData(5000);
  const Data chunk = *lz4Deflate(input, nullptr);
  const Data block(chunk.begin() + 4, chunk.end());

  expectLZ4Failure(Data{0}, "not enough bytes for an lz4-compressed buffer");
  expectLZ4Failure(Data{0, 0, 3}, "not enough bytes for an lz4-compressed buffer");
  // A length field with no block after it is too short when it claims bytes, whereas four zero
  // bytes alone decode to empty data.
  expectLZ4Failure(Data{0, 0, 0, 3}, "not enough bytes for an lz4-compressed buffer");

  // The length is read as a signed 32-bit number, so 0x80000000 shows up as -2147483648 and is
  // refused as a size.
  expectLZ4Failure(withLengthField(0x80000000u, block),
                   "invalid size for LZ4-compressed " + std::to_string(chunk.size()) +
                       "-byte data chunk: -2147483648");
  expectLZ4Failure(withLengthField(0xffffffffu, Data{0x30, 'a', 'b', 'c'}),
                   "invalid size for LZ4-compressed 8-byte data chunk: -1");

  // A length field that no block of this size can decode to is refused
  // before anything is allocated.
  expectLZ4Failure(withLengthField(2000000000u, Data{0x30, 'a', 'b', 'c'}),
                   "invalid size for LZ4-compressed 8-byte data chunk: 2000000000");
  // The bound is 255 decoded bytes for each byte of the block: a 4-byte block can claim at most
  // 1020, so 1021 is the first length refused.
  expectLZ4Failure(withLengthField(4 * 255 + 1, Data{0x30, 'a', 'b', 'c'}),
                   "invalid size for LZ4-compressed 8-byte data chunk: 1021");

  // Lengths within the bound that the block does not fill exactly.
  expectLZ4Failure(withLengthField(static_cast<uint32_t>(input.size() - 1), block),
                   "LZ4_decompress failed");
  expectLZ4Failure(withLengthField(static_cast<uint32_t>(input.size() + 1), block),
                   "LZ4_decompress failed");
  expectLZ4Failure(withLengthField(0, block), "LZ4_decompress failed");

  // Every truncation of the block fails; none reads past the input.
  for (size_t cut = 1; cut < block.size(); cut += (cut < 64 ? 1 : 97)) {
    // The length field still claims 5000 bytes, so the shortened block is what must make decoding
    // fail. Cuts go one byte at a time up to 64, then in steps of 97 to keep the loop short.
    Data truncated(chunk.begin(), chunk.end() - static_cast<long>(cut));
    if (truncated.size() == 4) continue;  // covered above
    Error error;
    EXPECT_EQ(lz4Inflate(truncated, &error), std::nullopt) << cut;
    EXPECT_EQ(error.description(), "LZ4_decompress failed") << cut;
  }
  Data trailing = chunk;
  trailing.push_back(0x00);
  expectLZ4Failure(trailing, "LZ4_decompress failed");
}

TEST(LZ4Compressor, ThreadsShareTheCodec) {
  std::vector<std::thread> threads;
  // A bool of its own for each thread: the flags of a std::vector<bool> share
  // a word, and threads writing them would race.
  std::array<bool, 6> ok{};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int i = 0; i < 30; i++) {
        // Seeds differ between threads (0 to 29 for the first, 100 to 129 for the second), so
        // output mixed up between threads would not match the input.
        Data input = randomData(1000 + static_cast<size_t>(i) * 37, static_cast<unsigned>(t * 100 + i));
        std::optional<Data> chunk = lz4Deflate(input, nullptr);
        good = good && chunk && lz4Inflate(*chunk, nullptr) == input;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < ok.size(); t++) EXPECT_TRUE(ok[t]) << "thread " << t;
}

TEST(LZ4Compressor, LimitedInflateRefusesALongerChunkBeforeDecoding) {
  LZ4Compressor& codec = LZ4Compressor::sharedLZ4Compressor();
  const Data plain(50000, 'y');
  std::optional<Data> chunk = codec.lz4Deflate(plain, nullptr);
  ASSERT_TRUE(chunk);
  Error error;
  std::optional<Data> exact = codec.lz4Inflate(*chunk, plain.size(), &error);
  ASSERT_TRUE(exact) << error.description();
  EXPECT_TRUE(*exact == plain);
  // The limit is inclusive: 50000 bytes pass a limit of 50000 and fail one of 49999. This refusal
  // has its own code, unlike the -1 of damaged chunks.
  EXPECT_FALSE(codec.lz4Inflate(*chunk, plain.size() - 1, &error));
  EXPECT_EQ(error.domain(), LZ4Compressor::errorDomain());
  EXPECT_EQ(error.code(), kErrorAbsurdLength);
  EXPECT_EQ(error.description(), "uncompressed data exceed 49999 bytes");
}

#include "keelson/onedrive/QuickXorHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "keelson/shared/DataExtra.h"

namespace {
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

// The definition, one bit at a time.
Data referenceHash(const Data& data) {
  Data cells(20, 0);
  for (uint64_t i = 0; i < data.size(); i++) {
    for (unsigned k = 0; k < 8; k++) {
      if ((data[i] >> k) & 1) {
        unsigned bit = static_cast<unsigned>((11 * i + k) % 160);
        cells[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  uint64_t length = data.size();
  for (unsigned i = 0; i < 8; i++) cells[12 + i] ^= static_cast<uint8_t>(length >> (8 * i));
  return cells;
}
}  // namespace

// Expected texts were computed with an independent Python version of the
// definition.
TEST(QuickXorHash, KnownAnswers) {
  struct Case {
    Data input;
    const char* expected;
  } cases[] = {
      {Data(), "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {bytesOf("J"), "SgAAAAAAAAAAAAAAAQAAAAAAAAA="},
      {bytesOf("The quick brown fox jumps over the lazy dog"), "bMSlbysmxJL6S75XwfMcQZOpcr4="},
      // The 15th byte sits at bits 154 to 161: its top two bits wrap to bit 0.
      {[] {
         Data d(15, 0);
         d[14] = 0xFF;
         return d;
       }(),
       "AwAAAAAAAAAAAAAADwAAAAAAAPw="},
      {[] {
         Data d(1000);
         for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i % 251);
         return d;
       }(),
       "KbphcpColXb1/3Wm950vUzeX1es="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuickXorHash::hashData(c.input), c.expected) << c.input.size() << " bytes";
    // The same, fed one byte at a time.
    QuickXorHash hash;
    for (uint8_t b : c.input) hash.hashData(&b, 1);
    EXPECT_EQ(encodeBase64(hash.hashFinal()), c.expected) << c.input.size() << " bytes, bytewise";
  }
}

TEST(QuickXorHash, MatchesDefinitionForManyLengths) {
  std::mt19937 rng(7);
  for (size_t length : {1u, 19u, 20u, 159u, 160u, 161u, 320u, 4099u}) {
    Data data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(QuickXorHash::hashBytes(data.data(), data.size()), referenceHash(data)) << length;
  }
}

// The incremental form: whatever the pieces, the digest of the whole. The
// lengths and piece sizes sit around the 20 bytes of the digest and the 160
// bytes after which the bit position comes round again.
TEST(QuickXorHash, AnySplitGivesTheHashOfTheWhole) {
  std::mt19937 rng(11);
  // Piece sizes, used in turn until the input is used up; 0 adds an empty
  // piece.
  const std::vector<std::vector<size_t>> patterns = {
      {1}, {7}, {19}, {20}, {21}, {159}, {160}, {161}, {0, 3, 0, 157, 1}, {13, 147, 160, 1},
  };
  for (size_t length : {0u, 1u, 19u, 20u, 21u, 159u, 160u, 161u, 319u, 320u, 321u, 1000u, 4099u}) {
    Data data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const Data whole = referenceHash(data);
    ASSERT_EQ(QuickXorHash::hashBytes(data.data(), data.size()), whole) << length;
    for (const auto& pattern : patterns) {
      QuickXorHash hash;
      size_t offset = 0, next = 0;
      while (offset < length) {
        const size_t n = std::min(pattern[next++ % pattern.size()], length - offset);
        hash.hashData(data.data() + offset, n);
        offset += n;
      }
      EXPECT_EQ(hash.hashFinal(), whole) << length << " bytes in pieces of " << pattern[0] << ", ...";
    }
    // Two pieces, cut at every place, and random cuts into many pieces.
    for (size_t cut = 0; cut <= length && length <= 400; cut++) {
      QuickXorHash hash;
      hash.hashData(data.data(), cut);
      hash.hashData(data.data() + cut, length - cut);
      EXPECT_EQ(hash.hashFinal(), whole) << length << " bytes cut at " << cut;
    }
    for (int round = 0; round < 20; round++) {
      QuickXorHash hash;
      size_t offset = 0;
      while (offset < length) {
        const size_t n = std::min<size_t>(rng() % 400, length - offset);
        hash.hashData(data.data() + offset, n);
        offset += n;
      }
      EXPECT_EQ(hash.hashFinal(), whole) << length << " bytes, random round " << round;
    }
  }
  // A fresh object is the hash of nothing; asking for the digest leaves
  // the state as it was.
  QuickXorHash hash;
  EXPECT_EQ(encodeBase64(hash.hashFinal()), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const Data fox = bytesOf("The quick brown fox jumps over the lazy dog");
  hash.hashData(fox.data(), 10);
  (void)hash.hashFinal();
  hash.hashData(fox.data() + 10, fox.size() - 10);
  EXPECT_EQ(encodeBase64(hash.hashFinal()), "bMSlbysmxJL6S75XwfMcQZOpcr4=");
}

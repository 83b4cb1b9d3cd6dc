#include "keelson/onedrive/QuickXorHash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

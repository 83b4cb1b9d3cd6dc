#include "keelson/onedrive/QuickXorHash.h"

#include "keelson/shared/DataExtra.h"

namespace {
constexpr unsigned kWidthInBytes = QuickXorHash::kWidthInBits / 8;
}

Data QuickXorHash::hashBytes(const uint8_t* bytes, uint64_t length) {
  Data cells(kWidthInBytes, 0);
  // Bytes 160 positions apart land on the same bit, so the input is folded
  // into 160 lanes first; each lane is then XORed in once.
  uint8_t lanes[kWidthInBits] = {};
  for (uint64_t i = 0; i < length; i++) lanes[i % kWidthInBits] ^= bytes[i];
  for (unsigned lane = 0; lane < kWidthInBits; lane++) {
    uint8_t b = lanes[lane];
    if (b == 0) continue;
    unsigned bit = (lane * kShift) % kWidthInBits;
    unsigned byteIndex = bit / 8;
    unsigned shift = bit % 8;
    cells[byteIndex] ^= static_cast<uint8_t>(b << shift);
    if (shift != 0) cells[(byteIndex + 1) % kWidthInBytes] ^= static_cast<uint8_t>(b >> (8 - shift));
  }
  for (unsigned i = 0; i < 8; i++) {
    cells[kWidthInBytes - 8 + i] ^= static_cast<uint8_t>(length >> (8 * i));
  }
  return cells;
}

std::string QuickXorHash::hashData(const Data& data) {
  return encodeBase64(hashBytes(data.data(), data.size()));
}

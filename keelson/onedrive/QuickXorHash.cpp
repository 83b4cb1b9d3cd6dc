#include "keelson/onedrive/QuickXorHash.h"

#include "keelson/shared/DataExtra.h"

namespace {
constexpr unsigned kWidthInBytes = QuickXorHash::kWidthInBits / 8;
}

Data QuickXorHash::hashBytes(const uint8_t* bytes, uint64_t length) {
  QuickXorHash hash;
  hash.hashData(bytes, static_cast<size_t>(length));
  return hash.hashFinal();
}

std::string QuickXorHash::hashData(const Data& data) {
  return encodeBase64(hashBytes(data.data(), data.size()));
}

void QuickXorHash::hashData(const uint8_t* bytes, size_t length) {
  // Bytes 160 positions apart land on the same bit, so the piece is folded
  // into 160 lanes first, lane k holding the bytes k, k + 160, ...; each
  // lane is then XORed in once, at the position of its first byte.
  uint8_t lanes[kWidthInBits] = {};
  size_t i = 0;
  for (; length - i >= kWidthInBits; i += kWidthInBits) {
    for (unsigned k = 0; k < kWidthInBits; k++) lanes[k] ^= bytes[i + k];
  }
  for (unsigned k = 0; i + k < length; k++) lanes[k] ^= bytes[i + k];

  constexpr unsigned kLastCellBits = kWidthInBits - 64 * (kDataLength - 1);
  for (unsigned k = 0; k < kWidthInBits; k++) {
    const uint8_t b = lanes[k];
    if (b == 0) continue;
    const unsigned bit = (shiftSoFar_ + k * kShift) % kWidthInBits;
    const unsigned cell = bit / 64;
    const unsigned offset = bit % 64;
    const unsigned cellBits = cell == kDataLength - 1 ? kLastCellBits : 64;
    const uint64_t mask = cellBits == 64 ? ~uint64_t{0} : (uint64_t{1} << cellBits) - 1;
    data_[cell] ^= (uint64_t{b} << offset) & mask;
    // The byte's upper bits that do not fit in this cell go to the bottom
    // of the next one (from the last cell: of the first).
    if (offset + 8 > cellBits) data_[(cell + 1) % kDataLength] ^= uint64_t{b} >> (cellBits - offset);
  }
  shiftSoFar_ = static_cast<unsigned>((shiftSoFar_ + kShift * (length % kWidthInBits)) % kWidthInBits);
  lengthSoFar_ += length;
}

Data QuickXorHash::hashFinal() const {
  Data digest(kWidthInBytes, 0);
  for (unsigned p = 0; p < kWidthInBytes; p++) digest[p] = static_cast<uint8_t>(data_[p / 8] >> (8 * (p % 8)));
  for (unsigned i = 0; i < 8; i++) {
    digest[kWidthInBytes - 8 + i] ^= static_cast<uint8_t>(lengthSoFar_ >> (8 * i));
  }
  return digest;
}

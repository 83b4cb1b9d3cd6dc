#pragma once
// QuickXorHash, the content hash that OneDrive and SharePoint report for a
// file: a 160-bit register into which byte i of the input is XORed at bit
// position (11 x i) mod 160, wrapping round from the top bit to bit 0 (the
// register is little-endian: bit p is bit p mod 8 of byte p / 8); then the
// input length, as a little-endian 64-bit number, is XORed into the last 8
// of the 20 bytes. The result is those 20 bytes in Base64 (28 characters).
// The repository's writer side compares it with the hash of the object it
// made.
//
// Two forms: the class operations hash a whole buffer at once; an object
// hashes its input piece by piece (hashData() as often as needed, then
// hashFinal()), and any split of the input gives the same digest. An object
// serves one digest on one thread; the class operations are callable from
// any thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelson/shared/Data.h"

class QuickXorHash {
 public:
  static constexpr unsigned kWidthInBits = 160;
  static constexpr unsigned kShift = 11;

  // The 20 raw bytes of the hash.
  static Data hashBytes(const uint8_t* bytes, uint64_t length);
  // The hash of the bytes as Base64 text.
  static std::string hashData(const Data& data);

  // An empty state: hashFinal() now gives the hash of no bytes.
  QuickXorHash() = default;

  // Adds `length` bytes to the input hashed so far.
  void hashData(const uint8_t* bytes, size_t length);
  // The 20 raw bytes of the hash of all the input added so far. The state
  // is left as it is.
  Data hashFinal() const;

 private:
  // The register as 64-bit cells, bit p of the register being bit p mod 64
  // of cell p / 64; the last cell holds the 32 bits that are left (its
  // upper half stays 0).
  static constexpr unsigned kDataLength = (kWidthInBits + 63) / 64;

  uint64_t data_[kDataLength] = {};
  // Bytes hashed so far.
  uint64_t lengthSoFar_ = 0;
  // Bit position of the next input byte, 0 to 159.
  unsigned shiftSoFar_ = 0;
};

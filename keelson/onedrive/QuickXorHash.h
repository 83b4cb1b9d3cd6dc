#pragma once
// QuickXorHash, the content hash that OneDrive and SharePoint report for a
// file: a 160-bit register into which byte i of the input is XORed at bit
// position (11 x i) mod 160, wrapping round from the top bit to bit 0 (the
// register is little-endian: bit p is bit p mod 8 of byte p / 8); then the
// input length, as a little-endian 64-bit number, is XORed into the last 8
// of the 20 bytes. The result is those 20 bytes in Base64 (28 characters).
// The repository's writer side compares it with the hash of the object it
// made. Class operations only; no state, callable from any thread.
#include <cstdint>
#include <string>

#include "keelson/shared/Data.h"

class QuickXorHash {
 public:
  QuickXorHash() = delete;

  static constexpr unsigned kWidthInBits = 160;
  static constexpr unsigned kShift = 11;

  // The 20 raw bytes of the hash.
  static Data hashBytes(const uint8_t* bytes, uint64_t length);
  // The hash of the bytes as Base64 text.
  static std::string hashData(const Data& data);
};

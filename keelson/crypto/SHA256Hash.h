#pragma once
// SHA-256 digests as 32 raw bytes. Class operations only; no state,
// callable from any thread.
#include <cstddef>
#include <cstdint>

#include "keelson/shared/Data.h"

class SHA256Hash {
 public:
  SHA256Hash() = delete;

  static constexpr size_t kDigestLength = 32;

  // The 32-byte SHA-256 of the bytes (of the empty input when empty). Logs
  // "CC_SHA256 failed!" and returns empty data if the library fails.
  static Data hashData(const Data& data);
  static Data hashBytes(const uint8_t* bytes, size_t length);
};

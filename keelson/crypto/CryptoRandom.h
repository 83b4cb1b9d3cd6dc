#pragma once
// Random bytes for keys, IVs and salts from OpenSSL's cryptographic random
// generator (RAND_bytes). Class operations only; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class CryptoRandom {
 public:
  CryptoRandom() = delete;

  // "CryptoRandomErrorDomain"
  static const char* errorDomain();

  // Fills `length` bytes at `into`. The generator failing (it has no seed)
  // gives -1 "RAND_bytes failed: %@" with OpenSSL's error text; the bytes
  // are then zero, never half-random.
  static bool fill(uint8_t* into, size_t length, Error* error);
  // `length` new random bytes, or nothing with that error.
  static std::optional<Data> bytes(size_t length, Error* error);
};

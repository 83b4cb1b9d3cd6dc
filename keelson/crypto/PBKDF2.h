#pragma once
// PBKDF2 with HMAC-SHA1 (RFC 8018), the same bytes as OpenSSL's
// PKCS5_PBKDF2_HMAC_SHA1. Each 20-byte block of the output is its own chain
// of iterations, so the blocks are computed on threads of their own: a key
// of several blocks costs about the time of one. Class operation only; no
// state, callable from any thread.
#include <cstddef>
#include <cstdint>

class PBKDF2 {
 public:
  PBKDF2() = delete;

  static constexpr size_t kBlockLength = 20;

  // Fills `out` with `length` derived bytes; false when the library fails
  // (or a thread cannot be started: then the bytes are computed on this
  // thread). `iterations` must be at least 1.
  static bool hmacSHA1(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                       uint32_t iterations, uint8_t* out, size_t length);
};

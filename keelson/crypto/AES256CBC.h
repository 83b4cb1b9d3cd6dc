#pragma once
// One-shot AES-256-CBC with PKCS#7 padding under a raw 32-byte key and
// 16-byte IV, for the encrypted objects and the encryption dat file. The
// result is a status with the numbering the stored formats' error texts use
// (kSuccess, kAlignmentError, kDecodeError, ...). Class operations only; each
// call makes its own cipher context, so any thread may call at any time.
#include <cstddef>
#include <cstdint>

#include "keelson/shared/Data.h"

class AES256CBC {
 public:
  AES256CBC() = delete;

  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kIVLength = 16;
  static constexpr size_t kBlockLength = 16;

  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kParamError = -4300;
  static constexpr int32_t kBufferTooSmall = -4301;
  static constexpr int32_t kMemoryFailure = -4302;
  static constexpr int32_t kAlignmentError = -4303;  // input not whole blocks
  static constexpr int32_t kDecodeError = -4304;     // padding does not check

  // The ciphertext length for `length` bytes: the next multiple of 16 above
  // it (a whole padding block for an exact multiple). Overflow-free for any
  // length below SIZE_MAX - 16.
  static size_t encryptedLength(size_t length) { return (length / kBlockLength + 1) * kBlockLength; }

  // Encrypts `length` bytes at `input` into `output` (replaced). Empty input
  // gives one padding block.
  static int32_t encrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
                         Data& output);
  // The same into `capacity` bytes at `output`, which must hold
  // encryptedLength(length) (else kBufferTooSmall); `*outputLength` gets the
  // count written.
  static int32_t encrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
                         uint8_t* output, size_t capacity, size_t* outputLength);
  // Decrypts into `output` (replaced), which is sized from the input and then
  // cut to the plaintext. Input that is empty or not whole blocks gives
  // kAlignmentError; padding that does not check kDecodeError. A failure
  // leaves `output` empty.
  static int32_t decrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
                         Data& output);
  // Decrypts the `length` bytes at `data` in place: the plaintext replaces
  // the ciphertext from its first byte on and `*plaintextLength` gets its
  // length. Statuses as decrypt; after a failure the bytes are cleared.
  static int32_t decryptInPlace(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length,
                                size_t* plaintextLength);
};

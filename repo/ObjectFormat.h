#pragma once
// The encrypted object layout of encryption versions 2 and 3, shared by the
// encryptor's writer and reader (ObjectEncryptorV2). Sizes in bytes.
//
//   0   4   magic "KIVO"
//   4   32  HMAC-SHA256 of bytes 36 to the end, under the HMAC key
//   36  16  master IV
//   52  64  AES-256-CBC (PKCS#7) under the master key and master IV of the
//           data IV (16) followed by the session key (32)
//   116 n   AES-256-CBC (PKCS#7) of the object's bytes under the session key
//           and the data IV; n is the data length rounded up to the next
//           multiple of 16, plus 16 when it already is one
#include <cstddef>
#include <cstdint>

namespace ObjectFormat {
inline constexpr const char* kMagic = "KIVO";
inline constexpr size_t kMagicLength = 4;
inline constexpr size_t kHMACOffset = 4;
inline constexpr size_t kHMACLength = 32;
inline constexpr size_t kMasterIVOffset = 36;
inline constexpr size_t kIVLength = 16;
inline constexpr size_t kKeyBlockOffset = 52;
inline constexpr size_t kKeyBlockLength = 64;
inline constexpr size_t kSessionKeyLength = 32;
// Data IV followed by the session key: the plaintext of the key block.
inline constexpr size_t kDataIVAndSymmetricKeyLength = kIVLength + kSessionKeyLength;  // 48
inline constexpr size_t kHeaderLength = kKeyBlockOffset + kKeyBlockLength;              // 116
inline constexpr size_t kBlockLength = 16;
// What empty data gives: the header and one padding block.
inline constexpr size_t kMinimumObjectLength = kHeaderLength + kBlockLength;  // 132

// Master keys of the key file: the AES-256 key that wraps session keys, then
// the HMAC key; version 3 adds the salt of object ids.
inline constexpr size_t kMasterKeyOffset = 0;
inline constexpr size_t kMasterKeyLength = 32;
inline constexpr size_t kHMACKeyOffset = 32;
inline constexpr size_t kHMACKeyLength = 32;
inline constexpr size_t kBlobKeySaltOffset = 64;
inline constexpr size_t kBlobKeySaltLength = 32;
inline constexpr size_t kMasterKeysLengthV2 = 64;
inline constexpr size_t kMasterKeysLengthV3 = 96;

// A session key encrypts objects until this many have been counted before
// it; so each session key serves kMaxEncryptCount + 2 objects.
inline constexpr int32_t kMaxEncryptCount = 255;
}  // namespace ObjectFormat

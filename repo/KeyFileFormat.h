#pragma once
// The encryption dat file ("encryptionv%d.dat") and salt file layouts,
// shared by their reader and writer (EncryptionDatFile, KivSalt). Sizes in
// bytes; one layout for every version.
//
//   0   12  header "ENCRYPTIONV2" (for versions 1 and 3 as well)
//   12  8   salt of the key derivation
//   20  32  HMAC-SHA256 of bytes 52 to the end, under the derived HMAC key
//   52  16  IV
//   68  n   AES-256-CBC (PKCS#7) of the master keys under the derived AES key
//
// Derived keys: PBKDF2-HMAC-SHA1 of the password's UTF-8 bytes and the salt,
// 200000 iterations, 64 bytes: the AES-256 key, then the HMAC-SHA256 key.
// Master keys: 96 bytes in version 3, 64 in version 2, UTF-8 text of any
// length in version 1 (at most kMaxMasterKeysLengthV1 are read back).
#include <cstddef>
#include <cstdint>

namespace KeyFileFormat {
inline constexpr const char* kHeader = "ENCRYPTIONV2";
inline constexpr size_t kHeaderLength = 12;
inline constexpr size_t kSaltOffset = 12;
inline constexpr size_t kSaltLength = 8;
inline constexpr size_t kHMACOffset = 20;
inline constexpr size_t kHMACLength = 32;
inline constexpr size_t kIVOffset = 52;
inline constexpr size_t kIVLength = 16;
inline constexpr size_t kCiphertextOffset = 68;

inline constexpr int kPBKDF2Iterations = 200000;
inline constexpr size_t kDerivedKeyLength = 32;
inline constexpr size_t kDerivedLength = 64;

inline constexpr size_t kMasterKeysLengthV2 = 64;
inline constexpr size_t kMasterKeysLengthV3 = 96;
// The room readers have always given the decrypted master keys: 112 bytes
// in version 3, 80 otherwise. A longer plaintext is refused.
inline constexpr size_t kMaxMasterKeysLengthV3 = 112;
inline constexpr size_t kMaxMasterKeysLength = 80;
// The longest file a reader of any version can accept: the ciphertext of
// the most master keys there is room for, with its PKCS#7 padding of 1 to
// kCipherBlockLength bytes. A longer file can only fail its checks, so a
// reader reads no more.
inline constexpr size_t kCipherBlockLength = 16;
inline constexpr size_t kMaxFileLength =
    kCiphertextOffset + (kMaxMasterKeysLengthV3 / kCipherBlockLength + 1) * kCipherBlockLength;
static_assert(kMaxFileLength == 196);

inline constexpr int32_t kNewestVersion = 3;
inline constexpr int32_t kOldestVersion = 1;

// "encryptionv%d.dat" with the version.
inline constexpr const char* kFileNameFormat = "encryptionv%d.dat";

// The salt file of version-1 keys: 8 bytes and nothing else, at the target
// ("salt") and in the local cache ("salt.dat").
inline constexpr size_t kV1SaltLength = 8;
inline constexpr const char* kLocalSaltFileName = "salt.dat";
}  // namespace KeyFileFormat

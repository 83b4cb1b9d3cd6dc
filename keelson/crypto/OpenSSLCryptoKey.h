#pragma once
// The OpenSSL back end of CryptoKey: an AES-256-CBC key and IV derived from
// a password once, at creation, and used unchanged for every operation (so
// equal plaintexts under one key give equal ciphertexts).
//
// Immutable after creation; every encryption and decryption makes its own
// cipher context, so one key may be used by several threads at once. The
// key material is wiped when the object is destroyed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

typedef struct evp_cipher_st EVP_CIPHER;

class OpenSSLCryptoKey {
 public:
  static constexpr size_t kSaltLength = 8;
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kIVLength = 16;
  static constexpr size_t kBlockLength = 16;
  static constexpr int kStretchRounds = 1000;
  static constexpr size_t kStretchedLength = 48;

  // The stretched key: D = PBKDF2-HMAC-SHA1(password up to its first NUL,
  // salt, 1000 rounds, 48 bytes); key and IV = EVP_BytesToKey(AES-256-CBC,
  // SHA-1, salt, D, 1000 rounds). The salt is absent or exactly 8 bytes.
  // Failures are "CryptoKeyErrorDomain": -2 "missing encryption password",
  // -1 "salt must be 8 bytes or nil", -1 for library failures.
  static std::unique_ptr<OpenSSLCryptoKey> createWithPassword(const std::string& password,
                                                              const std::optional<Data>& salt,
                                                              Error* error);
  // The legacy key: EVP_BytesToKey(AES-256-CBC, MD5, no salt, all the
  // password's bytes, 1 round).
  static std::unique_ptr<OpenSSLCryptoKey> createLegacyWithPassword(const std::string& password,
                                                                    Error* error);

  ~OpenSSLCryptoKey();
  OpenSSLCryptoKey(const OpenSSLCryptoKey&) = delete;
  OpenSSLCryptoKey& operator=(const OpenSSLCryptoKey&) = delete;

  // AES-256-CBC with PKCS#7 padding. Empty input gives empty output (no
  // padding block); otherwise the output is the input length rounded up to
  // the next multiple of 16, a whole extra block for an exact multiple.
  std::optional<Data> encrypt(const Data& plaintext, Error* error) const;
  // The same into `buffer`, whose length is set to 0 first.
  bool encrypt(const Data& plaintext, Data& buffer, Error* error) const;
  // The reverse, checking the padding. Empty input gives empty output. A
  // length that is not a multiple of 16, a wrong key and damaged data fail at
  // the final step ("EVP_DecryptFinal: %@"); there is no other integrity
  // check.
  std::optional<Data> decrypt(const Data& ciphertext, Error* error) const;
  bool decrypt(const Data& ciphertext, Data& buffer, Error* error) const;

 private:
  OpenSSLCryptoKey();
  bool crypt(bool encrypting, const Data& input, Data& buffer, Error* error) const;

  const EVP_CIPHER* cipher_ = nullptr;
  // Sized for the library's largest key; only the first 32 bytes are used.
  uint8_t evpKey_[64] = {};
  uint8_t iv_[16] = {};
};

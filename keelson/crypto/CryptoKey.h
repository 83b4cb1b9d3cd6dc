#pragma once
// An AES-256-CBC key made from a password, for objects of the first
// encryption version. It forwards every operation to its OpenSSL back end
// (OpenSSLCryptoKey), which it owns; see there for the derivations and the
// output lengths.
//
// Immutable once created: one key may be used by several threads at once.
// Creation costs a 1000-round key stretch, so callers keep their keys.
#include <memory>
#include <optional>
#include <string>

#include "keelson/crypto/OpenSSLCryptoKey.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class CryptoKey {
 public:
  // "CryptoKeyErrorDomain", used by the key and its back end.
  static const char* errorDomain();

  // A stretched key from the password and an 8-byte salt, or no salt (which
  // logs "NULL salt value for CryptoKey" at warn level). Null with the error
  // on failure: -2 "missing encryption password" for an empty password, -1
  // "salt must be 8 bytes or nil", -1 for library failures.
  static std::shared_ptr<CryptoKey> createWithPassword(const std::string& password,
                                                       const std::optional<Data>& salt,
                                                       Error* error);
  // A legacy key from the password (MD5 rule, one round, no salt).
  static std::shared_ptr<CryptoKey> createLegacyWithPassword(const std::string& password,
                                                             Error* error);

  CryptoKey(const CryptoKey&) = delete;
  CryptoKey& operator=(const CryptoKey&) = delete;

  std::optional<Data> encrypt(const Data& plaintext, Error* error) const;
  // Fills `buffer` (its length is set to 0 first).
  bool encrypt(const Data& plaintext, Data& buffer, Error* error) const;
  std::optional<Data> decrypt(const Data& ciphertext, Error* error) const;
  bool decrypt(const Data& ciphertext, Data& buffer, Error* error) const;

 private:
  explicit CryptoKey(std::unique_ptr<OpenSSLCryptoKey> cryptoKey);

  const std::unique_ptr<OpenSSLCryptoKey> cryptoKey_;
};

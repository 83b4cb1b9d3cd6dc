/*
 * Puts a shared, password-made key in front of an OpenSSLCryptoKey, which does the actual work.
 * The two create functions differ in the inner factory they call, and only one of them takes a
 * salt. Encryption and decryption forward their arguments and results unchanged, errors included.
 */
#include "keelson/crypto/CryptoKey.h"

const char* CryptoKey::errorDomain() { return "CryptoKeyErrorDomain"; }

// Takes sole ownership, so the inner key is destroyed together with this object.
CryptoKey::CryptoKey(std::unique_ptr<OpenSSLCryptoKey> cryptoKey)
    : cryptoKey_(std::move(cryptoKey)) {}

std::shared_ptr<CryptoKey> CryptoKey::createWithPassword(const std::string& password,
                                                         const std::optional<Data>& salt,
                                                         Error* error) {
  std::unique_ptr<OpenSSLCryptoKey> key = OpenSSLCryptoKey::createWithPassword(password, salt, error);
  // Stopping here keeps a null inner key out of the wrapper; encrypt and decrypt use cryptoKey_
  // without testing it.
  if (!key) return nullptr;
  return std::shared_ptr<CryptoKey>(new CryptoKey(std::move(key)));
}

std::shared_ptr<CryptoKey> CryptoKey::createLegacyWithPassword(const std::string& password,
                                                               Error* error) {
  std::unique_ptr<OpenSSLCryptoKey> key = OpenSSLCryptoKey::createLegacyWithPassword(password, error);
  if (!key) return nullptr;
  return std::shared_ptr<CryptoKey>(new CryptoKey(std::move(key)));
}

std::optional<Data> CryptoKey::encrypt(const Data& plaintext, Error* error) const {
  return cryptoKey_->encrypt(plaintext, error);
}

bool CryptoKey::encrypt(const Data& plaintext, Data& buffer, Error* error) const {
  return cryptoKey_->encrypt(plaintext, buffer, error);
}

std::optional<Data> CryptoKey::decrypt(const Data& ciphertext, Error* error) const {
  return cryptoKey_->decrypt(ciphertext, error);
}

bool CryptoKey::decrypt(const Data& ciphertext, Data& buffer, Error* error) const {
  return cryptoKey_->decrypt(ciphertext, buffer, error);
}

/*
 * Implements version 1 encryption with two keys derived from one password: a legacy key made
 * without a salt and a stretched key made with one. create loads the salt if none was given and
 * derives both keys once, so later calls only use them. New data is encrypted with the stretched
 * key, while decryption can fall back to the legacy key when the blob key says so. The operations
 * that belong to the later versions yield nothing or fail.
 */
#include "repo/ObjectEncryptorV1.h"

#include <openssl/crypto.h>

#include <utility>

#include "keelson/shared/UTF8.h"
#include "repo/EncryptionDatFile.h"
#include "repo/KivSalt.h"

// Both keys must be non-null, since the methods dereference them without a check; create ensures
// it.
ObjectEncryptorV1::ObjectEncryptorV1(std::shared_ptr<Target> target, std::string computerUUID,
                                     std::shared_ptr<CryptoKey> cryptoKey,
                                     std::shared_ptr<CryptoKey> stretchedCryptoKey)
    : target_(std::move(target)),
      computerUUID_(std::move(computerUUID)),
      cryptoKey_(std::move(cryptoKey)),
      stretchedCryptoKey_(std::move(stretchedCryptoKey)) {}

std::unique_ptr<ObjectEncryptorV1> ObjectEncryptorV1::create(std::shared_ptr<Target> target,
                                                             std::string computerUUID,
                                                             const Data& masterKey,
                                                             TargetConnectionDelegate* delegate,
                                                             Error* error) {
  // The salt comes first, so a failure there ends the call before any key is derived. target and
  // computerUUID are still needed here and are moved only in the final call.
  auto salt = KivSalt::create(target, computerUUID, error);
  if (!salt) return nullptr;
  auto saltData = salt->saltData(delegate, error);
  if (!saltData) return nullptr;
  return create(std::move(target), std::move(computerUUID), masterKey, *saltData, error);
}

std::unique_ptr<ObjectEncryptorV1> ObjectEncryptorV1::create(std::shared_ptr<Target> target,
                                                             std::string computerUUID,
                                                             const Data& masterKey,
                                                             const Data& salt, Error* error) {
  std::string password;
  if (isValidUTF8(masterKey.data(), masterKey.size())) password.assign(masterKey.begin(), masterKey.end());
  auto cryptoKey = CryptoKey::createLegacyWithPassword(password, error);
  std::shared_ptr<CryptoKey> stretchedCryptoKey;
  // The second derivation is skipped when the first failed, which leaves the first error in place
  // for the caller.
  if (cryptoKey) stretchedCryptoKey = CryptoKey::createWithPassword(password, salt, error);
  // The wipe stands ahead of the result check so that the password copy is erased on failure as
  // well.
  OPENSSL_cleanse(password.data(), password.size());
  if (!cryptoKey || !stretchedCryptoKey) return nullptr;
  return std::unique_ptr<ObjectEncryptorV1>(new ObjectEncryptorV1(
      std::move(target), std::move(computerUUID), std::move(cryptoKey), std::move(stretchedCryptoKey)));
}

// Salt first, then key file: if the salt can't be ensured, the key file isn't attempted. Both
// steps must succeed for a true result.
bool ObjectEncryptorV1::ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) {
  auto salt = KivSalt::create(target_, computerUUID_, error);
  if (!salt || !salt->ensureSaltExistsAtTarget(delegate, error)) return false;
  return EncryptionDatFile::ensureDatFileExistsAtTarget(target_, computerUUID_, 1, true, delegate,
                                                        error);
}

// Data encrypted here is read back by decryptedDataForObject without a blob key, or with one whose
// stretch flag is set.
std::optional<Data> ObjectEncryptorV1::encryptV1Data(const Data& data, Error* error) {
  return stretchedCryptoKey_->encrypt(data, error);
}

// There is no error parameter, so the empty result is the only sign that version 1 has no such
// ids.
std::optional<std::string> ObjectEncryptorV1::sha1HashForV2Data(const uint8_t*, size_t) { return std::nullopt; }

std::optional<Data> ObjectEncryptorV1::v2EncryptedObjectFromData(const Data&,
                                                                 const std::optional<Data>&,
                                                                 const std::optional<Data>&,
                                                                 Error* error) {
  setError(error, Error(kErrorDomain, -1, "writeV2EncryptedObjectFromData not supported"));
  return std::nullopt;
}

std::optional<Data> ObjectEncryptorV1::decryptedDataForObject(const Data& object, Error* error) {
  return stretchedCryptoKey_->decrypt(object, error);
}

std::optional<Data> ObjectEncryptorV1::decryptedDataForObject(const Data& object,
                                                              const BlobKey& blobKey, Error* error) {
  // Both keys stay loaded because one computer's objects may be under either: a set flag selects
  // stretchedCryptoKey_, a clear one cryptoKey_. Choosing wrongly would decrypt with a key the
  // object wasn't encrypted with.
  const CryptoKey& key = blobKey.stretchEncryptionKey() ? *stretchedCryptoKey_ : *cryptoKey_;
  return key.decrypt(object, error);
}

// Neither output is touched, so callers must not read them after this false.
bool ObjectEncryptorV1::masterIV(Data*, Data*, const Data&, Error* error) {
  setError(error,
           Error(kErrorDomain, -1,
                 "masterIV:dataIVAndSymmetricKey:fromEncryptedObjectHeader:error: not supported"));
  return false;
}

#pragma once
// Encryption version 1: AES-256-CBC under keys derived from the version-1
// master key read as UTF-8 text (the keychain password itself, or the text a
// version-1 dat file holds). The ciphertext has no header and no MAC.
//
// Two keys per computer: the legacy key of the text, and the stretched key
// of the text and the computer's 8-byte salt (or a caller's custom salt).
// Immutable after creation; any number of threads may use it at once.
#include <memory>
#include <optional>
#include <string>

#include "keelson/crypto/CryptoKey.h"
#include "repo/ObjectEncryptorImpl.h"

class Target;

class ObjectEncryptorV1 : public ObjectEncryptorImpl {
 public:
  // The domain of this version's "not supported" failures.
  static constexpr const char* kErrorDomain = "ObjectEncryptorV1";

  // Reads the salt through KivSalt (with the delegate), then as below.
  static std::unique_ptr<ObjectEncryptorV1> create(std::shared_ptr<Target> target,
                                                   std::string computerUUID, const Data& masterKey,
                                                   TargetConnectionDelegate* delegate, Error* error);
  // Makes both keys; either key's failure fails with the CryptoKey error. A
  // master key that is not UTF-8 counts as no password (CryptoKey -2
  // "missing encryption password").
  static std::unique_ptr<ObjectEncryptorV1> create(std::shared_ptr<Target> target,
                                                   std::string computerUUID, const Data& masterKey,
                                                   const Data& salt, Error* error);

  bool ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) override;
  std::optional<Data> encryptV1Data(const Data& data, Error* error) override;
  std::optional<std::string> sha1HashForV2Data(const uint8_t* data, size_t length) override;
  std::optional<Data> v2EncryptedObjectFromData(const Data& data, const std::optional<Data>& masterIV,
                                                const std::optional<Data>& dataIVAndSymmetricKey,
                                                Error* error) override;
  std::optional<Data> decryptedDataForObject(const Data& object, Error* error) override;
  std::optional<Data> decryptedDataForObject(const Data& object, const BlobKey& blobKey,
                                             Error* error) override;
  bool masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header,
                Error* error) override;

 private:
  ObjectEncryptorV1(std::shared_ptr<Target> target, std::string computerUUID,
                    std::shared_ptr<CryptoKey> cryptoKey, std::shared_ptr<CryptoKey> stretchedCryptoKey);

  const std::shared_ptr<Target> target_;
  const std::string computerUUID_;
  const std::shared_ptr<CryptoKey> cryptoKey_;           // legacy
  const std::shared_ptr<CryptoKey> stretchedCryptoKey_;  // salted, stretched
};

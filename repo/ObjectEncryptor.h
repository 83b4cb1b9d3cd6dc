#pragma once
// The one front object for object encryption of one computer at one target:
// it finds the computer's encryption version (1, 2 or 3) and forwards every
// operation to that version's implementation (ObjectEncryptorV1 or
// ObjectEncryptorV2, see ObjectEncryptorImpl.h for the operations).
//
// Made when a backup set is opened and for each backup-set plist read or
// written; never changed afterwards. One encryptor is shared by all restore
// workers: every operation may be called from several threads at once. The
// connection delegate is not owned and must outlive the encryptor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "repo/ObjectEncryptorImpl.h"

class Target;

class ObjectEncryptor {
 public:
  // "ObjectEncryptorErrorDomain"
  static const char* errorDomain();

  // create(target, computerUUID, no custom salt, delegate, error).
  static std::shared_ptr<ObjectEncryptor> create(std::shared_ptr<Target> target,
                                                 const std::string& computerUUID,
                                                 TargetConnectionDelegate* delegate, Error* error);
  // Fails with -1 "no computerUUID given for ObjectEncryptor" for an empty
  // UUID, with the keychain's error when the encryption password is missing
  // (AppKeychainErrorDomain -2), and with the key file lookup's error unless
  // that is -2 (no key file anywhere: version 1 with the password as its
  // master key). Version 1 uses the custom 8-byte salt when one is given,
  // else the computer's salt file; versions 2 and 3 ignore the custom salt.
  static std::shared_ptr<ObjectEncryptor> create(std::shared_ptr<Target> target,
                                                 const std::string& computerUUID,
                                                 const std::optional<Data>& customV1Salt,
                                                 TargetConnectionDelegate* delegate, Error* error);

  int32_t encryptionVersion() const { return encryptionVersion_; }
  const std::string& computerUUID() const { return computerUUID_; }

  bool ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) const;
  std::optional<Data> encryptV1Data(const Data& data, Error* error) const;
  std::optional<std::string> sha1HashForV2Data(const Data& data) const;
  std::optional<std::string> sha1HashForV2Data(const uint8_t* data, size_t length) const;
  std::optional<Data> v2EncryptedObjectFromData(const Data& data, const std::optional<Data>& masterIV,
                                                const std::optional<Data>& dataIVAndSymmetricKey,
                                                Error* error) const;
  std::optional<Data> decryptedDataForObject(const Data& object, Error* error) const;
  std::optional<Data> decryptedDataForObject(const Data& object, const BlobKey& blobKey,
                                             Error* error) const;
  bool decryptObjectInPlace(Data& object, const BlobKey& blobKey, size_t* plaintextOffset,
                            size_t* plaintextLength, Error* error) const;
  bool masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header, Error* error) const;

 private:
  ObjectEncryptor(std::shared_ptr<Target> target, std::string computerUUID,
                  std::optional<Data> customV1Salt, TargetConnectionDelegate* delegate,
                  std::unique_ptr<ObjectEncryptorImpl> impl, int32_t encryptionVersion);

  const std::shared_ptr<Target> target_;
  const std::string computerUUID_;
  const std::optional<Data> customV1Salt_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  const std::unique_ptr<ObjectEncryptorImpl> impl_;
  const int32_t encryptionVersion_;
};

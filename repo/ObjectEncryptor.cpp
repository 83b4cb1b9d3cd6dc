/*
 * Chooses and builds the encryption implementation for one computer at one target, then passes
 * each operation on to it. The longer create does the work: it fetches the password, uses it to
 * open the key file, takes the version and master key from there, and constructs the matching
 * implementation. A missing key file is not an error but selects version 1. Password and master
 * key buffers are wiped as soon as their last use is over.
 */
#include "repo/ObjectEncryptor.h"

#include <openssl/crypto.h>

#include <utility>

#include "keelson/shared/ErrorCodes.h"
#include "repo/EncryptionDatFile.h"
#include "repo/ObjectEncryptorV1.h"
#include "repo/ObjectEncryptorV2.h"

const char* ObjectEncryptor::errorDomain() { return "ObjectEncryptorErrorDomain"; }

// create returns early when no implementation could be made, so impl_ is set in every encryptor it
// hands out, and the forwarding methods use it without a check.
ObjectEncryptor::ObjectEncryptor(std::shared_ptr<Target> target, std::string computerUUID,
                                 std::optional<Data> customV1Salt, TargetConnectionDelegate* delegate,
                                 std::unique_ptr<ObjectEncryptorImpl> impl, int32_t encryptionVersion)
    : target_(std::move(target)),
      computerUUID_(std::move(computerUUID)),
      customV1Salt_(std::move(customV1Salt)),
      targetConnectionDelegate_(delegate),
      impl_(std::move(impl)),
      encryptionVersion_(encryptionVersion) {}

std::shared_ptr<ObjectEncryptor> ObjectEncryptor::create(std::shared_ptr<Target> target,
                                                         const std::string& computerUUID,
                                                         TargetConnectionDelegate* delegate,
                                                         Error* error) {
  return create(std::move(target), computerUUID, std::nullopt, delegate, error);
}

std::shared_ptr<ObjectEncryptor> ObjectEncryptor::create(std::shared_ptr<Target> target,
                                                         const std::string& computerUUID,
                                                         const std::optional<Data>& customV1Salt,
                                                         TargetConnectionDelegate* delegate,
                                                         Error* error) {
  if (computerUUID.empty()) {
    setError(error, Error(errorDomain(), -1, "no computerUUID given for ObjectEncryptor"));
    return nullptr;
  }
  auto password = EncryptionDatFile::encryptionPassword(*target, computerUUID, error);
  if (!password) return nullptr;

  // The lookup gets its own error object because "not found" is an accepted outcome; the caller's
  // error is set only for the other failures.
  Error datError;
  auto datFile =
      EncryptionDatFile::encryptionDatFileForTarget(target, computerUUID, *password, delegate, &datError);
  int32_t version = 1;
  Data masterKey;
  if (datFile) {
    version = datFile->encryptionVersion();
    masterKey = datFile->masterKeys();
  } else if (datError.code() == kErrorNotFound) {
    masterKey = dataFromString(*password);
  } else {
    // This early return needs its own wipe. OPENSSL_cleanse is used because a plain memset on a
    // buffer that is about to die may be optimized away.
    OPENSSL_cleanse(password->data(), password->size());
    setError(error, datError);
    return nullptr;
  }
  // The password is needed until here, by the key file lookup and by the fallback master key, so
  // it can't be wiped sooner.
  OPENSSL_cleanse(password->data(), password->size());

  std::unique_ptr<ObjectEncryptorImpl> impl;
  if (version == 1) {
    // With a custom salt the delegate isn't needed; without one, the other overload loads the
    // computer's salt through it.
    impl = customV1Salt ? ObjectEncryptorV1::create(target, computerUUID, masterKey, *customV1Salt, error)
                        : ObjectEncryptorV1::create(target, computerUUID, masterKey, delegate, error);
  } else {
    // Dereferencing datFile is valid because a version other than 1 can only have come from a key
    // file that was found.
    impl = ObjectEncryptorV2::create(target, computerUUID, *datFile, error);
  }
  // The wipe comes before the null check so that it happens whether or not the implementation was
  // built.
  OPENSSL_cleanse(masterKey.data(), masterKey.size());
  if (!impl) return nullptr;
  // The target is moved only now, as both the lookup and the implementation needed it above.
  return std::shared_ptr<ObjectEncryptor>(new ObjectEncryptor(
      std::move(target), computerUUID, customV1Salt, delegate, std::move(impl), version));
}

bool ObjectEncryptor::ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate,
                                                  Error* error) const {
  return impl_->ensureDatFileExistsAtTarget(delegate, error);
}

std::optional<Data> ObjectEncryptor::encryptV1Data(const Data& data, Error* error) const {
  return impl_->encryptV1Data(data, error);
}

// Version 1 returns nothing here and reports no error, so an empty result must be handled by the
// caller.
std::optional<std::string> ObjectEncryptor::sha1HashForV2Data(const Data& data) const {
  return impl_->sha1HashForV2Data(data.data(), data.size());
}

std::optional<std::string> ObjectEncryptor::sha1HashForV2Data(const uint8_t* data, size_t length) const {
  return impl_->sha1HashForV2Data(data, length);
}

std::optional<Data> ObjectEncryptor::v2EncryptedObjectFromData(
    const Data& data, const std::optional<Data>& masterIV,
    const std::optional<Data>& dataIVAndSymmetricKey, Error* error) const {
  return impl_->v2EncryptedObjectFromData(data, masterIV, dataIVAndSymmetricKey, error);
}

// No blob key means no stretch flag: version 1 then decrypts with the stretched key. Objects under
// the unstretched key need the overload that takes a blob key.
std::optional<Data> ObjectEncryptor::decryptedDataForObject(const Data& object, Error* error) const {
  return impl_->decryptedDataForObject(object, error);
}

std::optional<Data> ObjectEncryptor::decryptedDataForObject(const Data& object,
                                                            const BlobKey& blobKey,
                                                            Error* error) const {
  return impl_->decryptedDataForObject(object, blobKey, error);
}

// The object's bytes are overwritten or replaced, so only the range given by offset and length may
// be read afterwards.
bool ObjectEncryptor::decryptObjectInPlace(Data& object, const BlobKey& blobKey, size_t* plaintextOffset,
                                           size_t* plaintextLength, Error* error) const {
  return impl_->decryptObjectInPlace(object, blobKey, plaintextOffset, plaintextLength, error);
}

// The two outputs have the sizes v2EncryptedObjectFromData accepts for its optional arguments.
// Version 1 fails here.
bool ObjectEncryptor::masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header,
                               Error* error) const {
  return impl_->masterIV(masterIV, dataIVAndSymmetricKey, header, error);
}

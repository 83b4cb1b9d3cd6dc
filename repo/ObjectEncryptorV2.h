#pragma once
// Encryption versions 2 and 3: the "KIVO" object format (ObjectFormat.h),
// with an HMAC-SHA256 over everything after the magic, a session key per
// batch of objects wrapped under the computer's master key, and object ids
// salted with the computer UUID (version 2) or the key file's id salt
// (version 3).
//
// Thread-safety: decryption and header unwrapping use only the master keys,
// which never change, and their own cipher contexts: no lock. Encryption
// without a given key takes the "symmetric key lock" only to copy the
// session key and count the object. Keys are wiped when the object is
// destroyed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "repo/ObjectEncryptorImpl.h"
#include "repo/ObjectFormat.h"

class EncryptionDatFile;
class Target;

class ObjectEncryptorV2 : public ObjectEncryptorImpl {
 public:
  // The domain of encryptV1Data's refusal; every other failure is in
  // "ObjectEncryptorErrorDomain".
  static constexpr const char* kErrorDomain = "ObjectEncryptorV2ErrorDomain";

  // The encryption password must still be in the keychain (its error
  // otherwise). The dat file's master keys must be 96 bytes for version 3
  // and 64 for version 2 (-1 "master keys data is not %d bytes"); any other
  // version fails with -1 "unexpected encryption version: %d". Draws the
  // first session key.
  static std::unique_ptr<ObjectEncryptorV2> create(std::shared_ptr<Target> target,
                                                   std::string computerUUID,
                                                   const EncryptionDatFile& encryptionDatFile,
                                                   Error* error);
  ~ObjectEncryptorV2() override;
  ObjectEncryptorV2(const ObjectEncryptorV2&) = delete;
  ObjectEncryptorV2& operator=(const ObjectEncryptorV2&) = delete;

  int32_t encryptionVersion() const { return encryptionVersion_; }

  bool ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) override;
  std::optional<Data> encryptV1Data(const Data& data, Error* error) override;
  std::optional<std::string> sha1HashForV2Data(const uint8_t* data, size_t length) override;
  // Without a given key, each session key serves 257 objects (the counter
  // is tested before it is raised), then a new one is drawn.
  std::optional<Data> v2EncryptedObjectFromData(const Data& data, const std::optional<Data>& masterIV,
                                                const std::optional<Data>& dataIVAndSymmetricKey,
                                                Error* error) override;
  // Checks length, magic and HMAC (in constant time), then unwraps the key
  // block and decrypts. -1 "encrypted object is too small" (116 bytes or
  // fewer), -1 "object header not equal to 'KIVO'", -40 "HMACSHA256 of
  // object does not match", -1 "failed to decrypt session key: %@", -40
  // "unexpected length for decrypted iv and key: %ld", -1 "failed to decrypt
  // object data: %@".
  std::optional<Data> decryptedDataForObject(const Data& object, Error* error) override;
  // The blob key is not needed.
  std::optional<Data> decryptedDataForObject(const Data& object, const BlobKey& blobKey,
                                             Error* error) override;
  // The same checks, then the data are decrypted where they lie: the
  // plaintext starts at the end of the header.
  bool decryptObjectInPlace(Data& object, const BlobKey& blobKey, size_t* plaintextOffset,
                            size_t* plaintextLength, Error* error) override;
  bool masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header,
                Error* error) override;

  // Draws a new random session key and restarts the count.
  bool resetSymmetricKey(Error* error);
  // The text of a cipher status: "decode error", "alignment error", "buffer
  // too small", else "CCCryptorStatus error %d".
  static std::string errorMessageForStatus(int32_t status);

 private:
  ObjectEncryptorV2(std::shared_ptr<Target> target, std::string computerUUID, Data masterKeys,
                    Data blobKeySaltData, int32_t encryptionVersion);
  // Decrypts the key block at 52 under the master key and the IV at 36.
  // Length, magic and HMAC of a stored object.
  bool checkObject(const Data& object, Error* error) const;
  bool unwrapKeyBlock(const uint8_t* header, Data& dataIVAndSymmetricKey, Error* error) const;
  bool hmac(const uint8_t* data, size_t length, uint8_t* out) const;

  const std::shared_ptr<Target> target_;
  const std::string computerUUID_;
  const Data blobKeySaltData_;
  Data masterKeys_;
  const uint8_t* const masterKey_;  // masterKeys_[0, 32)
  const uint8_t* const hmacKey_;    // masterKeys_[32, 64)
  std::mutex symmetricKeyLock_;     // "symmetric key lock": guards the next two
  uint8_t symmetricKey_[ObjectFormat::kSessionKeyLength] = {};
  int32_t encryptCount_ = 0;
  const int32_t encryptionVersion_;
};

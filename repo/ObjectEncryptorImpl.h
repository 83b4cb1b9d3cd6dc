#pragma once
// The operations every encryption version offers; ObjectEncryptor forwards
// each of them to the implementation of the computer's version
// (ObjectEncryptorV1 for version 1, ObjectEncryptorV2 for versions 2 and 3).
//
// Implementations are shared by all restore workers: every operation may be
// called from several threads at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"

class ObjectEncryptorImpl {
 public:
  virtual ~ObjectEncryptorImpl() = default;

  // Makes sure the computer's key file (and, for version 1, the salt) is at
  // the target, uploading the cached copy when only that exists.
  virtual bool ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) = 0;
  // The version-1 ciphertext of the data (stretched key).
  virtual std::optional<Data> encryptV1Data(const Data& data, Error* error) = 0;
  // The object id of the `length` bytes at `data`: the hex SHA-1 of the id
  // salt followed by the data; nothing for version 1.
  virtual std::optional<std::string> sha1HashForV2Data(const uint8_t* data, size_t length) = 0;
  // A "KIVO" object of the data. The master IV (exactly 16 bytes) and the
  // data IV followed by the session key (at least 48 bytes) are drawn when
  // not given.
  virtual std::optional<Data> v2EncryptedObjectFromData(
      const Data& data, const std::optional<Data>& masterIV,
      const std::optional<Data>& dataIVAndSymmetricKey, Error* error) = 0;
  // The plaintext of stored bytes.
  virtual std::optional<Data> decryptedDataForObject(const Data& object, Error* error) = 0;
  // The same for the object the blob key names (version 1 picks the key by
  // the blob key's stretch flag).
  virtual std::optional<Data> decryptedDataForObject(const Data& object, const BlobKey& blobKey,
                                                     Error* error) = 0;
  // The plaintext of the stored bytes in `object` in the object's own
  // buffer, which a reader reuses from object to object: it is the
  // `*plaintextLength` bytes from `*plaintextOffset` on. Errors as
  // decryptedDataForObject; after a failure the buffer holds nothing of
  // worth. This default decrypts into a new buffer that then takes the
  // object's place.
  virtual bool decryptObjectInPlace(Data& object, const BlobKey& blobKey, size_t* plaintextOffset,
                                    size_t* plaintextLength, Error* error) {
    std::optional<Data> plaintext = decryptedDataForObject(object, blobKey, error);
    if (!plaintext) return false;
    object = std::move(*plaintext);
    *plaintextOffset = 0;
    *plaintextLength = object.size();
    return true;
  }
  // The master IV (16 bytes) and the unwrapped data IV and session key (48
  // bytes) of an object's first 116 or more bytes; magic and HMAC are not
  // checked.
  virtual bool masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header,
                        Error* error) = 0;
};

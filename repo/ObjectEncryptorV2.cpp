/*
 * Builds and opens encrypted objects whose data lie under a session key, itself wrapped in the
 * object's header under the master key. Creation picks the id salt by version and draws the first
 * session key. Writing encrypts the data, then wraps the IV and key, and computes the HMAC last
 * because it covers both. Reading runs the other way: checkObject comes before unwrapKeyBlock,
 * whose result decrypts the data. Only the session key and its counter change after creation, and
 * the lock guards both.
 */
#include "repo/ObjectEncryptorV2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <utility>

#include "keelson/crypto/AES256CBC.h"
#include "keelson/crypto/CryptoRandom.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "repo/EncryptionDatFile.h"

namespace {

using namespace ObjectFormat;

const char* domain() { return "ObjectEncryptorErrorDomain"; }

// Frees the digest context on every way out of the hashing method, including a step that fails
// halfway.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// masterKey_ and hmacKey_ point into this object's own masterKeys_, so masterKeys_ must be
// declared before them and never be resized or reassigned. The sizes are not checked here;
// create() does that first.
ObjectEncryptorV2::ObjectEncryptorV2(std::shared_ptr<Target> target, std::string computerUUID,
                                     Data masterKeys, Data blobKeySaltData, int32_t encryptionVersion)
    : target_(std::move(target)),
      computerUUID_(std::move(computerUUID)),
      blobKeySaltData_(std::move(blobKeySaltData)),
      masterKeys_(std::move(masterKeys)),
      masterKey_(masterKeys_.data() + kMasterKeyOffset),
      hmacKey_(masterKeys_.data() + kHMACKeyOffset),
      encryptionVersion_(encryptionVersion) {}

// Wipes the buffer that masterKey_ and hmacKey_ point into, so both keys go with it.
ObjectEncryptorV2::~ObjectEncryptorV2() {
  OPENSSL_cleanse(masterKeys_.data(), masterKeys_.size());
  OPENSSL_cleanse(symmetricKey_, sizeof(symmetricKey_));
}

std::unique_ptr<ObjectEncryptorV2> ObjectEncryptorV2::create(std::shared_ptr<Target> target,
                                                             std::string computerUUID,
                                                             const EncryptionDatFile& encryptionDatFile,
                                                             Error* error) {
  // Only the password's presence matters here, since the object keys come from the dat file. The
  // copy is wiped as soon as the lookup has succeeded.
  auto password = EncryptionDatFile::encryptionPassword(*target, computerUUID, error);
  if (!password) return nullptr;
  OPENSSL_cleanse(password->data(), password->size());

  const int32_t version = encryptionDatFile.encryptionVersion();
  const Data& masterKeys = encryptionDatFile.masterKeys();
  Data salt;
  if (version == 3) {
    // The exact size is required before any offset is used: the salt is read from bytes 64 to 95,
    // and the constructor points at bytes 0 and 32 without a check of its own.
    if (masterKeys.size() != kMasterKeysLengthV3) {
      setError(error, Error::make(domain(), -1, "master keys data is not %d bytes",
                                  static_cast<int>(kMasterKeysLengthV3)));
      return nullptr;
    }
    salt.assign(masterKeys.begin() + kBlobKeySaltOffset,
                masterKeys.begin() + kBlobKeySaltOffset + kBlobKeySaltLength);
  } else if (version == 2) {
    if (masterKeys.size() != kMasterKeysLengthV2) {
      setError(error, Error::make(domain(), -1, "master keys data is not %d bytes",
                                  static_cast<int>(kMasterKeysLengthV2)));
      return nullptr;
    }
    // The salt must be made before computerUUID is moved into the constructor below. Version 2
    // keys hold no salt of their own, so the same data get different ids on different computers.
    salt = dataFromString(computerUUID);
  } else {
    setError(error, Error::make(domain(), -1, "unexpected encryption version: %d", version));
    return nullptr;
  }
  std::unique_ptr<ObjectEncryptorV2> encryptor(new ObjectEncryptorV2(
      std::move(target), std::move(computerUUID), masterKeys, std::move(salt), version));
  // Until this succeeds the session key is all zeros, so an encryptor without a drawn key is never
  // handed out.
  if (!encryptor->resetSymmetricKey(error)) return nullptr;
  return encryptor;
}

// The new key is drawn into a local buffer before the lock is taken. A failing generator therefore
// leaves the current key and count as they were, and other threads wait only for the copy.
bool ObjectEncryptorV2::resetSymmetricKey(Error* error) {
  uint8_t key[kSessionKeyLength];
  if (!CryptoRandom::fill(key, sizeof(key), error)) return false;
  std::lock_guard<std::mutex> guard(symmetricKeyLock_);
  memcpy(symmetricKey_, key, sizeof(key));
  OPENSSL_cleanse(key, sizeof(key));
  encryptCount_ = 0;
  return true;
}

// Statuses without a text of their own, kParamError among them, fall to the numbered default.
std::string ObjectEncryptorV2::errorMessageForStatus(int32_t status) {
  switch (status) {
    case AES256CBC::kDecodeError:
      return "decode error";
    case AES256CBC::kAlignmentError:
      return "alignment error";
    case AES256CBC::kBufferTooSmall:
      return "buffer too small";
    default:
      return stringWithFormat("CCCryptorStatus error %d", status);
  }
}

// Writes kHMACLength bytes to out, which must have room for them. When sealing an object, out is
// bytes 4 to 35 and the input starts at 36, so the result never overlaps what is being
// authenticated.
bool ObjectEncryptorV2::hmac(const uint8_t* data, size_t length, uint8_t* out) const {
  unsigned int outLength = 0;
  return HMAC(EVP_sha256(), hmacKey_, static_cast<int>(kHMACKeyLength), data, length, out,
              &outLength) != nullptr &&
         outLength == kHMACLength;
}

bool ObjectEncryptorV2::ensureDatFileExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) {
  return EncryptionDatFile::ensureDatFileExistsAtTarget(target_, computerUUID_, encryptionVersion_,
                                                        false, delegate, error);
}

std::optional<Data> ObjectEncryptorV2::encryptV1Data(const Data&, Error* error) {
  setError(error, Error(kErrorDomain, -1, "encryptV1Data not supported"));
  return std::nullopt;
}

// Hashes the salt first and then the data, without joining them in a buffer. Changing the order or
// the salt would change the id of every object already stored. The result is 40 hex digits, or
// nothing when a digest step fails.
std::optional<std::string> ObjectEncryptorV2::sha1HashForV2Data(const uint8_t* data, size_t length) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), blobKeySaltData_.data(), blobKeySaltData_.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, length) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1 || digestLength != 20) {
    VTLogError("SHA-1 of object data failed");
    return std::nullopt;
  }
  return hexStringWithBytes(digest, digestLength);
}

std::optional<Data> ObjectEncryptorV2::v2EncryptedObjectFromData(
    const Data& data, const std::optional<Data>& masterIV,
    const std::optional<Data>& dataIVAndSymmetricKey, Error* error) {
  // Data IV followed by the session key: the key block's plaintext.
  uint8_t ivAndKey[kDataIVAndSymmetricKeyLength];
  // A caller can supply the IV and key, for instance the pair masterIV() returns. Only the first
  // 48 bytes are used, and neither the shared session key nor its count is touched.
  if (dataIVAndSymmetricKey) {
    if (dataIVAndSymmetricKey->size() < kDataIVAndSymmetricKeyLength) {
      setError(error, Error::make(domain(), -1, "given dataIVAndSymmetricKey is less than %d bytes",
                                  static_cast<int>(kDataIVAndSymmetricKeyLength)));
      return std::nullopt;
    }
    memcpy(ivAndKey, dataIVAndSymmetricKey->data(), sizeof(ivAndKey));
  } else {
    // The data IV is drawn anew for each object because many objects share one session key, and
    // equal data would otherwise give equal ciphertext.
    if (!CryptoRandom::fill(ivAndKey, kIVLength, error)) return std::nullopt;
    // The lock ends with this branch, so the encryption below works on the local copy and runs in
    // parallel with other threads.
    std::lock_guard<std::mutex> guard(symmetricKeyLock_);
    memcpy(ivAndKey + kIVLength, symmetricKey_, kSessionKeyLength);
    // The count is compared before it is raised: the first object sees 0, the 256th sees 255 and
    // passes, and the 257th sees 256 and draws the next key. The copy, the count and the
    // replacement share one hold of the lock, so no thread can copy a half-written key.
    if (encryptCount_++ > kMaxEncryptCount) {
      // This object still uses the key just copied; the next one gets the
      // new key. Should the generator fail, the count stays high and the
      // next object tries again.
      uint8_t key[kSessionKeyLength];
      if (!CryptoRandom::fill(key, sizeof(key), error)) {
        OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
        return std::nullopt;
      }
      memcpy(symmetricKey_, key, sizeof(key));
      OPENSSL_cleanse(key, sizeof(key));
      encryptCount_ = 0;
    }
  }
  const uint8_t* dataIV = ivAndKey;
  const uint8_t* sessionKey = ivAndKey + kIVLength;

  // Header and padding add at most 132 bytes, so this bound keeps the buffer size below from
  // wrapping round to a small allocation.
  if (data.size() > SIZE_MAX - kMinimumObjectLength) {
    OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
    setError(error, Error::make(domain(), -1, "encrypt: %@", errorMessageForStatus(AES256CBC::kParamError)));
    return std::nullopt;
  }
  // One buffer for the whole object: header, then the ciphertext written in
  // place.
  Data object(kHeaderLength + AES256CBC::encryptedLength(data.size()));
  size_t ciphertextLength = 0;
  // With 100 bytes of data the buffer is 116 + 112 = 228 bytes; with 16 bytes it is 116 + 32 =
  // 148, as a full block of padding is added.
  int32_t status = AES256CBC::encrypt(sessionKey, dataIV, data.data(), data.size(),
                                      object.data() + kHeaderLength, object.size() - kHeaderLength,
                                      &ciphertextLength);
  if (status != AES256CBC::kSuccess) {
    OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
    setError(error, Error::make(domain(), -1, "encrypt: %@", errorMessageForStatus(status)));
    return std::nullopt;
  }
  // Trims to the length the cipher reported, because the HMAC runs to the end of the object.
  object.resize(kHeaderLength + ciphertextLength);

  uint8_t* masterIVBytes = object.data() + kMasterIVOffset;
  // The master IV is written straight into the header, where the key block's encryption reads it
  // next. A given one must be exactly 16 bytes.
  if (masterIV) {
    if (masterIV->size() != kIVLength) {
      OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
      setError(error, Error(domain(), -1, "invalid masterIV length"));
      return std::nullopt;
    }
    memcpy(masterIVBytes, masterIV->data(), kIVLength);
  } else if (!CryptoRandom::fill(masterIVBytes, kIVLength, error)) {
    OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
    return std::nullopt;
  }

  Data keyBlock;
  // The 48 bytes of IV and key pad to 64, which is the fixed room between offset 52 and the
  // ciphertext at 116. The plain copy is wiped before the status is looked at, so both outcomes
  // are covered.
  status = AES256CBC::encrypt(masterKey_, masterIVBytes, ivAndKey, sizeof(ivAndKey), keyBlock);
  OPENSSL_cleanse(ivAndKey, sizeof(ivAndKey));
  if (status != AES256CBC::kSuccess) {
    setError(error, Error::make(domain(), -1, "encrypt: %@", errorMessageForStatus(status)));
    return std::nullopt;
  }
  if (keyBlock.size() != kKeyBlockLength) {
    setError(error, Error(domain(), -1, "unexpected encrypted metadata length"));
    return std::nullopt;
  }
  memcpy(object.data() + kKeyBlockOffset, keyBlock.data(), kKeyBlockLength);
  memcpy(object.data(), kMagic, kMagicLength);
  // Must stay the last write past offset 36: the HMAC takes in the master IV, the key block and
  // the ciphertext, and a later change to them would make checkObject refuse the object.
  if (!hmac(object.data() + kMasterIVOffset, object.size() - kMasterIVOffset,
            object.data() + kHMACOffset)) {
    setError(error, Error(domain(), -1, "HMACSHA256 failed"));
    return std::nullopt;
  }
  return object;
}

// The caller must have made sure that header has at least kHeaderLength bytes; no length is known
// here.
bool ObjectEncryptorV2::unwrapKeyBlock(const uint8_t* header, Data& dataIVAndSymmetricKey,
                                       Error* error) const {
  const int32_t status = AES256CBC::decrypt(masterKey_, header + kMasterIVOffset,
                                            header + kKeyBlockOffset, kKeyBlockLength,
                                            dataIVAndSymmetricKey);
  if (status != AES256CBC::kSuccess) {
    setError(error, Error::make(domain(), -1, "failed to decrypt session key: %@",
                                errorMessageForStatus(status)));
    return false;
  }
  // Callers read the IV at 0 and the key at 16 without checking again. A 64-byte block can unpad
  // to other lengths, such as 50, and those are refused.
  if (dataIVAndSymmetricKey.size() != kDataIVAndSymmetricKeyLength) {
    setError(error, Error::make(domain(), kErrorInvalidObject,
                                "unexpected length for decrypted iv and key: %ld",
                                dataIVAndSymmetricKey.size()));
    OPENSSL_cleanse(dataIVAndSymmetricKey.data(), dataIVAndSymmetricKey.size());
    dataIVAndSymmetricKey.clear();
    return false;
  }
  return true;
}

bool ObjectEncryptorV2::checkObject(const Data& object, Error* error) const {
  // The length comes first because the later checks read fixed offsets. Exactly 116 bytes is
  // refused too, since even empty data leave one padding block after the header.
  if (object.size() <= kHeaderLength) {
    setError(error, Error(domain(), -1, "encrypted object is too small"));
    return false;
  }
  if (memcmp(object.data(), kMagic, kMagicLength) != 0) {
    setError(error, Error(domain(), -1, "object header not equal to 'KIVO'"));
    return false;
  }
  uint8_t mac[kHMACLength];
  if (!hmac(object.data() + kMasterIVOffset, object.size() - kMasterIVOffset, mac) ||
      CRYPTO_memcmp(mac, object.data() + kHMACOffset, kHMACLength) != 0) {
    setError(error, Error(domain(), kErrorInvalidObject, "HMACSHA256 of object does not match"));
    return false;
  }
  return true;
}

// Nothing is decrypted until the HMAC has matched, so altered bytes fail there and not as a
// padding error.
std::optional<Data> ObjectEncryptorV2::decryptedDataForObject(const Data& object, Error* error) {
  if (!checkObject(object, error)) return std::nullopt;
  Data ivAndKey;
  if (!unwrapKeyBlock(object.data(), ivAndKey, error)) return std::nullopt;
  Data plaintext;
  const int32_t status = AES256CBC::decrypt(ivAndKey.data() + kIVLength, ivAndKey.data(),
                                            object.data() + kHeaderLength,
                                            object.size() - kHeaderLength, plaintext);
  OPENSSL_cleanse(ivAndKey.data(), ivAndKey.size());
  if (status != AES256CBC::kSuccess) {
    setError(error, Error::make(domain(), -1, "failed to decrypt object data: %@",
                                errorMessageForStatus(status)));
    return std::nullopt;
  }
  return plaintext;
}

// Overwrites the ciphertext inside object, so after a success the buffer can't pass checkObject
// again. The two output values describe the plaintext only when true is returned.
bool ObjectEncryptorV2::decryptObjectInPlace(Data& object, const BlobKey&, size_t* plaintextOffset,
                                             size_t* plaintextLength, Error* error) {
  if (!checkObject(object, error)) return false;
  Data ivAndKey;
  if (!unwrapKeyBlock(object.data(), ivAndKey, error)) return false;
  const int32_t status =
      AES256CBC::decryptInPlace(ivAndKey.data() + kIVLength, ivAndKey.data(), object.data() + kHeaderLength,
                                object.size() - kHeaderLength, plaintextLength);
  OPENSSL_cleanse(ivAndKey.data(), ivAndKey.size());
  if (status != AES256CBC::kSuccess) {
    setError(error, Error::make(domain(), -1, "failed to decrypt object data: %@",
                                errorMessageForStatus(status)));
    return false;
  }
  *plaintextOffset = kHeaderLength;
  return true;
}

std::optional<Data> ObjectEncryptorV2::decryptedDataForObject(const Data& object, const BlobKey&,
                                                              Error* error) {
  return decryptedDataForObject(object, error);
}

// Works from the header alone, so the first 116 bytes of an object are enough. The HMAC also
// covers the ciphertext and so can't be checked here.
bool ObjectEncryptorV2::masterIV(Data* masterIV, Data* dataIVAndSymmetricKey, const Data& header,
                                 Error* error) {
  if (header.size() < kHeaderLength) {
    setError(error, Error(domain(), -1, "encrypted object header is too small"));
    return false;
  }
  Data ivAndKey;
  if (!unwrapKeyBlock(header.data(), ivAndKey, error)) return false;
  // Either output may be null when the caller doesn't want it. Both are set only after the
  // unwrapping succeeded, so a failure leaves them untouched.
  if (masterIV) {
    masterIV->assign(header.begin() + kMasterIVOffset, header.begin() + kMasterIVOffset + kIVLength);
  }
  if (dataIVAndSymmetricKey) *dataIVAndSymmetricKey = std::move(ivAndKey);
  return true;
}

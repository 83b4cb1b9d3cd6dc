/*
 * Builds, compares and prints object keys. Both text factories pass through createWithStorageType,
 * which decodes the hex and checks its length before the raw-byte constructor copies the 20 bytes,
 * so the constructor needs no way to report an error. Two equalities live side by side, a narrow
 * one on hash and stretch flag and a full one on all fields, and callers must pick the one they
 * mean.
 */
#include "repo/BlobKey.h"

#include <string.h>

#include <cassert>

#include "keelson/shared/StringExtra.h"
#include "repo/StorageType.h"

const char* BlobKey::errorDomain() { return "BlobKeyErrorDomain"; }

std::optional<BlobKey> BlobKey::createWithSHA1(const std::optional<std::string>& sha1, uint32_t storageType,
                                               bool stretchEncryptionKey, int32_t compressionType,
                                               Error* error) {
  return createWithStorageType(storageType, std::nullopt, 0, std::nullopt, sha1, stretchEncryptionKey,
                               compressionType, error);
}

std::optional<BlobKey> BlobKey::createWithStorageType(uint32_t storageType, std::optional<std::string> archiveId,
                                                      uint64_t archiveSize,
                                                      std::optional<Date> archiveUploadedDate,
                                                      const std::optional<std::string>& sha1,
                                                      bool stretchEncryptionKey, int32_t compressionType,
                                                      Error* error) {
  std::optional<Data> bytes;
  // An absent text skips the decoding and falls into the length check below, so it shares that
  // error. Text that fails to decode returns here with the decoder's own error.
  if (sha1) {
    bytes = hexStringToData(*sha1, error);
    if (!bytes) return std::nullopt;
  }
  // 38 hex characters decode to 19 bytes and are refused here; without this check the constructor
  // would copy past the end of the buffer.
  if (!bytes || bytes->size() != kSHA1Length) {
    setError(error, Error::make(errorDomain(), -1, "invalid sha1 '%@' for BlobKey (must be 20 bytes)", sha1));
    return std::nullopt;
  }
  return BlobKey(storageType, std::move(archiveId), archiveSize, archiveUploadedDate, bytes->data(),
                 stretchEncryptionKey, compressionType);
}

std::optional<BlobKey> BlobKey::createWithSHA1(const std::optional<std::string>& sha1,
                                               std::optional<std::string> archiveId, uint64_t archiveSize,
                                               std::optional<Date> archiveUploadedDate, int32_t compressionType,
                                               Error* error) {
  return createWithStorageType(kStorageTypeGlacier, std::move(archiveId), archiveSize, archiveUploadedDate, sha1,
                               false, compressionType, error);
}

BlobKey::BlobKey(uint32_t storageType, std::optional<std::string> archiveId, uint64_t archiveSize,
                 std::optional<Date> archiveUploadedDate, const uint8_t* sha1Bytes, bool stretchEncryptionKey,
                 int32_t compressionType)
    : storageType_(storageType),
      archiveId_(std::move(archiveId)),
      archiveSize_(archiveSize),
      archiveUploadedDate_(archiveUploadedDate),
      stretchEncryptionKey_(stretchEncryptionKey),
      compressionType_(compressionType) {
  // No length is passed in, so the caller must guarantee 20 readable bytes.
  assert(sha1Bytes != nullptr && "theSHA1Bytes may not be null");
  memcpy(sha1Bytes_.data(), sha1Bytes, kSHA1Length);
}

// Copies everything first and then overwrites the type, so archive fields stay in the key even
// when the new type is not a vault one.
BlobKey::BlobKey(const BlobKey& other, uint32_t storageType) : BlobKey(other) { storageType_ = storageType; }

std::string BlobKey::sha1() const { return hexStringWithBytes(sha1Bytes_.data(), kSHA1Length); }

// The same object held as storage type 1 and as type 3 matches here but differs under operator==,
// which is also what standard containers use by default.
bool BlobKey::isEqualToBlobKey(const BlobKey& other) const {
  return sha1Bytes_ == other.sha1Bytes_ && stretchEncryptionKey_ == other.stretchEncryptionKey_;
}

bool BlobKey::operator==(const BlobKey& other) const {
  return sha1Bytes_ == other.sha1Bytes_ && stretchEncryptionKey_ == other.stretchEncryptionKey_ &&
         storageType_ == other.storageType_ && archiveId_ == other.archiveId_ &&
         archiveSize_ == other.archiveSize_ && archiveUploadedDate_ == other.archiveUploadedDate_ &&
         compressionType_ == other.compressionType_;
}

std::string BlobKey::description() const {
  const char* stretched = stretchEncryptionKey_ ? "YES" : "NO";
  // Any type other than these two, including an unknown number, takes the Glacier form below.
  if (storageType_ == kStorageTypeS3 || storageType_ == kStorageTypeS3Glacier) {
    return stringWithFormat("<BlobKey sha1=%@,type=%@,stretchedkey=%@,compression=%d>", sha1(),
                            storageType_ == kStorageTypeS3 ? "Standard" : "S3Glacier", stretched,
                            compressionType_);
  }
  return stringWithFormat(
      "<BlobKey sha1=%@,type=Glacier,archiveId=%@,archiveSize=%qu,archiveUploadedDate=%@,stretchedkey=%@,"
      "compression=%d>",
      sha1(), archiveId_, archiveSize_, archiveUploadedDate_, stretched, compressionType_);
}

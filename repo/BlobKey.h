#pragma once
// The name of one stored object: its SHA-1 (20 bytes; 40 lowercase hex
// characters as text), how it is stored, whether its version-1 encryption
// used the stretched key, how its plaintext is compressed and, for vault
// objects only, the archive identifier, size and upload date.
//
// An immutable value: copy it freely; copies are equal and independent.
// Keys that "may be absent" are std::optional<BlobKey> throughout.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class BlobKey {
 public:
  static constexpr size_t kSHA1Length = 20;
  // "BlobKeyErrorDomain"; code -1 for a SHA-1 text that is not 20 bytes.
  static const char* errorDomain();

  // The usual key: no archive fields. A SHA-1 text that is not hex fails with
  // "NSStringExtraErrorDomain" -1 "invalid hex string %@"; one that decodes
  // to other than 20 bytes (both letter cases are accepted; a last odd
  // character is ignored) with "BlobKeyErrorDomain" -1 "invalid sha1 '%@'
  // for BlobKey (must be 20 bytes)". An absent text fails the same way with
  // "(null)" in the placeholder.
  static std::optional<BlobKey> createWithSHA1(const std::optional<std::string>& sha1, uint32_t storageType,
                                               bool stretchEncryptionKey, int32_t compressionType,
                                               Error* error);
  // Every field, SHA-1 as text (as read from records).
  static std::optional<BlobKey> createWithStorageType(uint32_t storageType,
                                                      std::optional<std::string> archiveId,
                                                      uint64_t archiveSize,
                                                      std::optional<Date> archiveUploadedDate,
                                                      const std::optional<std::string>& sha1,
                                                      bool stretchEncryptionKey, int32_t compressionType,
                                                      Error* error);
  // A vault key: storage type 2, stretched NO.
  static std::optional<BlobKey> createWithSHA1(const std::optional<std::string>& sha1,
                                               std::optional<std::string> archiveId, uint64_t archiveSize,
                                               std::optional<Date> archiveUploadedDate,
                                               int32_t compressionType, Error* error);
  // Every field, SHA-1 as 20 raw bytes (which must not be null); the key
  // takes its own copy. Cannot fail.
  BlobKey(uint32_t storageType, std::optional<std::string> archiveId, uint64_t archiveSize,
          std::optional<Date> archiveUploadedDate, const uint8_t* sha1Bytes, bool stretchEncryptionKey,
          int32_t compressionType);
  // Every field of `other` but the storage type.
  BlobKey(const BlobKey& other, uint32_t storageType);
  BlobKey(const BlobKey&) = default;
  BlobKey& operator=(const BlobKey&) = default;

  uint32_t storageType() const { return storageType_; }
  const std::optional<std::string>& archiveId() const { return archiveId_; }
  uint64_t archiveSize() const { return archiveSize_; }
  const std::optional<Date>& archiveUploadedDate() const { return archiveUploadedDate_; }
  // 40 lowercase hex characters.
  std::string sha1() const;
  const uint8_t* sha1Bytes() const { return sha1Bytes_.data(); }
  bool stretchEncryptionKey() const { return stretchEncryptionKey_; }
  int32_t compressionType() const { return compressionType_; }

  // Equal SHA-1 bytes and stretch flags; nothing else is compared.
  bool isEqualToBlobKey(const BlobKey& other) const;
  // Every field: SHA-1, stretch flag, storage type, archive identifier, size,
  // upload date and compression type.
  bool operator==(const BlobKey& other) const;
  // The first SHA-1 byte, so equal keys hash alike under both equalities.
  size_t hash() const { return sha1Bytes_[0]; }

  // "<BlobKey sha1=%@,type=%@,stretchedkey=%@,compression=%d>" for storage
  // types 1 ("Standard") and 3 ("S3Glacier"); the vault form with
  // archiveId, archiveSize and archiveUploadedDate otherwise.
  std::string description() const;

 private:
  uint32_t storageType_;
  std::optional<std::string> archiveId_;
  uint64_t archiveSize_;
  std::optional<Date> archiveUploadedDate_;
  std::array<uint8_t, kSHA1Length> sha1Bytes_;
  bool stretchEncryptionKey_;
  int32_t compressionType_;
};

struct BlobKeyHash {
  size_t operator()(const BlobKey& k) const { return k.hash(); }
};

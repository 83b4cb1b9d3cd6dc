// The writer side of a Repo: keys for new data, storing commits, trees and
// data blobs, presence and validation of stored objects, archived objects,
// reference marks, reachability and pack-set housekeeping.
#include <cassert>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/itemfs/ByteRange.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "repo/Bucket.h"
#include "repo/Commit.h"
#include "repo/Depot.h"
#include "repo/ObjectEncryptor.h"
#include "repo/ObjectFormat.h"
#include "repo/PackSet.h"
#include "repo/Repo.h"
#include "repo/RepoClock.h"
#include "repo/StorageType.h"
#include "repo/StoredChecksum.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"
#include "repo/ValidatedSHA1sDB.h"

namespace {

// A packed blob whose stored bytes failed validation: delete it from its
// pack set and store the given bytes in its place.
bool replacePackedBlob(SynchronousPackSet& packSet, const BlobKey& blobKey, const std::string& sha1,
                       const Data& data, bool* uploaded, Error* error) {
  VTLogWarn("checksum of packed stored object for %@ is incorrect; replacing stored object", blobKey);
  Error deleteError;
  if (!packSet.deleteBlobForSHA1(sha1, &deleteError)) {
    VTLogError("failed to delete packed blob %@ with incorrect checksum: %@", blobKey, deleteError);
    setError(error, std::move(deleteError));
    return false;
  }
  if (!packSet.putData(data, sha1, error)) return false;
  if (uploaded) *uploaded = true;
  return true;
}

// 180 days, or 15,552,000 seconds: how long didValidateBlobKey lets one successful validation
// stand before the object is compared again.
constexpr double kValidationIntervalSeconds = 180.0 * 86400.0;
constexpr const char* kCommitTrimmerErrorDomain = "CommitTrimmerErrorDomain";

Error repoError(int64_t code, std::string description) {
  return Error(Repo::errorDomain(), code, std::move(description));
}

}  // namespace

int32_t Repo::defaultBlobKeyCompressionType() { return kCompressionTypeLZ4; }

// A plain Glacier bucket gets S3Glacier for new data. containsBlobInCacheForBlobKey reports a key
// of type Glacier as present without looking, so a new key of that type would make the put methods
// return without storing anything.
uint32_t Repo::storageTypeOfNewData() const {
  uint32_t storageType = bucket_->storageType();
  return storageType == kStorageTypeGlacier ? kStorageTypeS3Glacier : storageType;
}

// ---- Keys and encryption ----

std::optional<Data> Repo::encryptV1Data(const Data& data, Error* error) {
  return encryptor_->encryptV1Data(data, error);
}

std::optional<BlobKey> Repo::blobKeyForV1Data(const Data& data, int32_t compressionType, Error* error) {
  return blobKeyForV1Data(data, compressionType, storageTypeOfNewData(), error);
}

// Empty data is never compressed (an empty LZ4 chunk does not uncompress),
// so its key says so; with version 1 only empty plaintext gives an empty
// stored object.
std::optional<BlobKey> Repo::blobKeyForV1Data(const Data& data, int32_t compressionType,
                                              uint32_t storageType, Error* error) {
  if (data.empty()) compressionType = kCompressionTypeNone;
  // Hashes the bytes as given. The version 1 path in doPutTree passes the compressed and encrypted
  // object, so the key names what is stored and can't be known before encryption.
  return BlobKey::createWithSHA1(SHA1Hash::hashData(data), storageType, true, compressionType, error);
}

std::optional<BlobKey> Repo::blobKeyForV2Data(const Data& data, int32_t compressionType, Error* error) {
  return blobKeyForV2Data(data, compressionType, storageTypeOfNewData(), error);
}

// Here doPutTree passes the plain record, not the encrypted object, so the key is known before any
// compression or encryption is done. The compression type is recorded in the key but has no part
// in the hash.
std::optional<BlobKey> Repo::blobKeyForV2Data(const Data& data, int32_t compressionType,
                                              uint32_t storageType, Error* error) {
  if (data.empty()) compressionType = kCompressionTypeNone;
  std::optional<std::string> sha1 = encryptor_->sha1HashForV2Data(data);
  if (!sha1) {
    setError(error, repoError(-1, stringWithFormat("no version-2 object ids with encryption version %d",
                                                   encryptor_->encryptionVersion())));
    return std::nullopt;
  }
  return BlobKey::createWithSHA1(*sha1, storageType, true, compressionType, error);
}

std::optional<Data> Repo::encryptedObjectForBlobKey(const BlobKey&, const Data& v2CompressedData,
                                                    const std::optional<Data>& masterIV,
                                                    const std::optional<Data>& dataIVAndSymmetricKey,
                                                    Error* error) {
  // One encryption at a time runs through here. The put path passes no IV or key; validation
  // passes those read from the stored object, because only with the same ones can the new bytes be
  // compared with the stored bytes.
  std::lock_guard<std::mutex> lock(compressEncryptLock_);
  return encryptor_->v2EncryptedObjectFromData(v2CompressedData, masterIV, dataIVAndSymmetricKey, error);
}

// ---- Storing ----

std::optional<BlobKey> Repo::putCommit(const Commit& commit, Error* error) {
  // Commits are stored uncompressed, and the key says so. With version 1 the id is the SHA-1 of
  // the encrypted bytes, so encryption must come first; otherwise the encryptor derives it from
  // the plain record. Unlike doPutTree, this does not look for an existing copy before it hands
  // the object to the trees pack set.
  const Data record = commit.toData();
  if (record.empty()) {
    setError(error, repoError(-1, "Commit may not be 0 bytes!"));
    return std::nullopt;
  }
  std::optional<Data> encrypted;
  std::string sha1;
  if (encryptor_->encryptionVersion() == 1) {
    encrypted = encryptor_->encryptV1Data(record, error);
    if (!encrypted) return std::nullopt;
    sha1 = SHA1Hash::hashData(*encrypted);
  } else {
    sha1 = encryptor_->sha1HashForV2Data(record).value_or("");
    encrypted = encryptor_->v2EncryptedObjectFromData(record, std::nullopt, std::nullopt, error);
    if (!encrypted) return std::nullopt;
  }
  if (encrypted->empty()) {
    setError(error, repoError(-1, "encrypted Commit may not be 0 bytes!"));
    return std::nullopt;
  }
  if (!treesPackSet_->putData(*encrypted, sha1, error)) return std::nullopt;
  return BlobKey::createWithSHA1(sha1, kStorageTypeS3, true, kCompressionTypeNone, error);
}

std::optional<BlobKey> Repo::putTree(const Tree* tree, Error* error) { return doPutTree(tree, error); }

// Makes the key for a tree and writes the object only when the trees pack set does not have that
// SHA-1 yet. There is no size test here, so a large tree goes to the pack set too, unlike a blob
// in putStoredObject.
std::optional<BlobKey> Repo::doPutTree(const Tree* tree, Error* error) {
  if (!tree) {
    setError(error, repoError(-1, "putTree: Tree may not be nil!"));
    return std::nullopt;
  }
  const Data record = tree->toData();
  if (record.empty()) {
    setError(error, repoError(-1, "Tree may not be 0 bytes!"));
    return std::nullopt;
  }
  const int32_t compressionType = defaultBlobKeyCompressionType();
  const bool v1 = encryptor_->encryptionVersion() == 1;
  std::optional<Data> encrypted;
  std::optional<BlobKey> key;
  // Version 1 has to compress and encrypt before the presence check because its key is the hash of
  // the result. Version 2 keys the plain record and leaves that work until the tree is known to be
  // absent.
  if (v1) {
    std::optional<Data> compressed = compress(record, compressionType, error);
    if (!compressed) return std::nullopt;
    encrypted = encryptV1Data(*compressed, error);
    if (!encrypted) return std::nullopt;
    key = blobKeyForV1Data(*encrypted, compressionType, kStorageTypeS3, error);
  } else {
    key = blobKeyForV2Data(record, compressionType, kStorageTypeS3, error);
  }
  if (!key) return std::nullopt;
  std::optional<bool> contains = treesPackSet_->containsBlobInCacheForSHA1(key->sha1(), error);
  if (!contains) return std::nullopt;
  if (*contains) return key;
  if (!v1) {
    std::optional<Data> compressed = compress(record, compressionType, error);
    if (!compressed) return std::nullopt;
    encrypted = encryptor_->v2EncryptedObjectFromData(*compressed, std::nullopt, std::nullopt, error);
    if (!encrypted) return std::nullopt;
  }
  if (!treesPackSet_->putData(*encrypted, key->sha1(), error)) return std::nullopt;
  return key;
}

namespace {
// Puts one stored object where its size says: packed below 65,536 bytes,
// else standalone.
bool putStoredObject(SynchronousPackSet& blobsPackSet, Depot& depot, const BlobKey& blobKey,
                     const Data& stored, uint32_t storageType,
                     DataTransferDelegate* dataTransferDelegate, Error* error) {
  // The size that counts is that of the object as stored: 65,535 bytes go into a pack and 65,536
  // bytes become a standalone object. The storage type and the transfer delegate matter only for
  // the standalone case.
  if (stored.size() < PackSet::maxPackItemSizeBytes) {
    if (!blobsPackSet.putData(stored, blobKey.sha1(), error)) return false;
    VTLogDebug("added object to Repo (packed): %@", blobKey);
    return true;
  }
  if (!depot.putData(stored, blobKey.sha1(), storageType, dataTransferDelegate, error)) return false;
  VTLogDebug("added object to Repo: %@", blobKey);
  return true;
}
}  // namespace

// Takes bytes that are already compressed and encrypted and stores them as they are. True means
// the object is in the repo, either found or just written; only `uploaded` tells which, so it is
// cleared before the presence check.
bool Repo::putBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                               DataTransferDelegate* dataTransferDelegate, Error* error) {
  if (uploaded) *uploaded = false;
  std::optional<bool> contains = containsBlobInCacheForBlobKey(blobKey, nullptr, error);
  if (!contains) return false;
  if (*contains) {
    VTLogDebug("repo already contains %@", blobKey);
    return true;
  }
  VTLogDebug("repo does not contain %@ so we're adding it", blobKey);
  if (!putStoredObject(*blobsPackSet_, *depot_, blobKey, data, storageTypeOfNewData(), dataTransferDelegate,
                       error)) {
    return false;
  }
  if (uploaded) *uploaded = true;
  return true;
}

// Takes compressed but unencrypted bytes. Encryption waits until the object is known to be absent,
// which is possible because the caller already has the key, so a blob that is present costs no
// encryption.
bool Repo::putBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                      DataTransferDelegate* dataTransferDelegate, Error* error) {
  // The assert stops a debug build on null; with NDEBUG set the local flag takes the place of the
  // missing pointer, so the writes below stay valid.
  assert(uploaded && "theUploaded may not be null");
  bool ignored = false;
  if (!uploaded) uploaded = &ignored;
  *uploaded = false;
  std::optional<bool> contains = containsBlobInCacheForBlobKey(blobKey, nullptr, error);
  if (!contains) return false;
  if (*contains) {
    VTLogDebug("repo already contains %@", blobKey);
    return true;
  }
  VTLogDebug("repo does not contain %@ so we're adding it", blobKey);
  std::optional<Data> encrypted =
      encryptedObjectForBlobKey(blobKey, data, std::nullopt, std::nullopt, error);
  if (!encrypted) return false;
  if (!putStoredObject(*blobsPackSet_, *depot_, blobKey, *encrypted, storageTypeOfNewData(),
                       dataTransferDelegate, error)) {
    return false;
  }
  *uploaded = true;
  return true;
}

// ---- Presence and size ----

std::optional<bool> Repo::containsBlobInCacheForBlobKey(const BlobKey& blobKey, Error* error) {
  return containsBlobInCacheForBlobKey(blobKey, nullptr, error);
}

// Looks in the packs first, then among the standalone objects of the key's storage type.
// `isPacked` is set only when a pack holds the blob and is left alone otherwise, so callers must
// start it at false.
std::optional<bool> Repo::containsBlobInCacheForBlobKey(const BlobKey& blobKey, bool* isPacked,
                                                        Error* error) {
  if (blobKey.storageType() == kStorageTypeGlacier) return true;
  Error packError;
  std::optional<bool> packed = blobsPackSet_->containsBlobInCacheForSHA1(blobKey.sha1(), &packError);
  if (!packed) {
    VTLogError("error checking if pack set contains blob: %@", packError);
    setError(error, std::move(packError));
    return std::nullopt;
  }
  if (*packed) {
    if (isPacked) *isPacked = true;
    return true;
  }
  return depot_->containsObjectInCacheForSHA1(blobKey.sha1(), blobKey.storageType(), error);
}

// Stops at the first absent or failing key. No value means the check failed, false that a blob is
// absent, and an empty list gives true.
std::optional<bool> Repo::containsBlobsInCacheForBlobKeys(const std::vector<BlobKey>& blobKeys,
                                                          Error* error) {
  for (const BlobKey& key : blobKeys) {
    std::optional<bool> contains = containsBlobInCacheForBlobKey(key, nullptr, error);
    if (!contains) return std::nullopt;
    if (!*contains) return false;
  }
  return true;
}

std::optional<uint64_t> Repo::sizeOfBlobInCacheForBlobKey(const BlobKey& blobKey, Error* error) {
  if (blobKey.storageType() == kStorageTypeGlacier) return uint64_t{0};
  Error packError;
  std::optional<uint64_t> size = blobsPackSet_->sizeOfBlobInCacheForSHA1(blobKey.sha1(), &packError);
  if (size) return size;
  // Only "not found" leads on to the standalone objects. Another pack error is returned, since the
  // blob may still be packed.
  if (packError.code() != kErrorNotFound) {
    setError(error, std::move(packError));
    return std::nullopt;
  }
  return depot_->sizeOfObjectInCacheForSHA1(blobKey.sha1(), blobKey.storageType(), error);
}

// ---- Validation ----

bool Repo::didValidateBlobKey(const BlobKey& blobKey) {
  // A database that can't be opened counts as "not validated", so the object is checked again
  // instead of being passed unchecked.
  Error dbError;
  ValidatedSHA1sDB* db = validatedSHA1sDB(&dbError);
  if (!db) {
    VTLogError("failed to open validated objects database: %@", dbError);
    return false;
  }
  const Date validated = db->lastValidatedDateForSHA1(blobKey.sha1());
  if (validated == ValidatedSHA1sDB::distantPast()) return false;
  // A validation made on day 10 holds until day 190: on day 189 the sum is later than now and the
  // result is true, while at exactly 180 days it is false.
  return validated.dateByAddingTimeInterval(kValidationIntervalSeconds) > clock().now();
}

bool Repo::didValidateBlobKeys(const std::vector<BlobKey>& blobKeys) {
  for (const BlobKey& key : blobKeys) {
    if (!didValidateBlobKey(key)) return false;
  }
  return true;
}

namespace {
// Archived objects are not validated; true (with the log line) for them.
bool isArchived(const BlobKey& blobKey, bool isPacked) {
  if (blobKey.storageType() == kStorageTypeGlacier) {
    VTLogDebug("blob %@ is in glacier", blobKey);
    return true;
  }
  if (blobKey.storageType() == kStorageTypeS3Glacier) {
    if (isPacked) {
      VTLogDebug("packed blob %@ is in S3/Glacier", blobKey);
    } else {
      VTLogDebug("blob %@ is in S3/Glacier", blobKey);
    }
    return true;
  }
  return false;
}
}  // namespace

bool Repo::validateBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data,
                                                    bool* uploaded,
                                                    DataTransferDelegate* dataTransferDelegate,
                                                    Error* error) {
  bool isPacked = false;
  std::optional<bool> contains = containsBlobInCacheForBlobKey(blobKey, &isPacked, error);
  if (!contains) return false;
  if (!*contains) return putBlobKeyV1CompressedEncryptedData(blobKey, data, uploaded, dataTransferDelegate, error);
  return validateBlobKeyV1CompressedEncryptedData(blobKey, data, isPacked, uploaded, dataTransferDelegate,
                                                  error);
}

// Looks for a recent recorded validation, then for the archived types, and only then at the stored
// bytes or checksum. `uploaded` is only ever set to true here, when the stored copy was replaced,
// so the caller must clear it first.
bool Repo::validateBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data,
                                                    bool isPacked, bool* uploaded,
                                                    DataTransferDelegate* dataTransferDelegate,
                                                    Error* error) {
  const std::string sha1 = blobKey.sha1();
  if (didValidateBlobKey(blobKey)) {
    VTLogDebug("already validated %@", blobKey);
    return true;
  }
  if (isArchived(blobKey, isPacked)) return true;
  // A database that won't open doesn't stop the validation: `db` is null, the comparison still
  // runs and only the date goes unrecorded.
  Error dbError;
  ValidatedSHA1sDB* db = validatedSHA1sDB(&dbError);
  if (isPacked) {
    std::optional<Data> stored = blobsPackSet_->dataForSHA1(sha1, true, error);
    if (!stored) return false;
    // A packed blob is read back whole and compared by MD5, while a standalone object is judged
    // further down by the checksum that the depot returns for it.
    if (MD5Hash::hashData(*stored) == MD5Hash::hashData(data)) {
      if (db) db->setLastValidatedDate(clock().now(), sha1);
      VTLogDebug("validated packed blob %@ using md5", blobKey);
      return true;
    }
    return replacePackedBlob(*blobsPackSet_, blobKey, sha1, data, uploaded, error);
  }
  std::optional<std::string> checksum = depot_->checksumOfObjectWithSHA1(sha1, blobKey.storageType(), error);
  if (!checksum) return false;
  std::optional<bool> matches = StoredChecksum::matches(*checksum, data);
  // An unknown checksum format is an error, not a mismatch: replacing the object would rest on a
  // comparison that was never made.
  if (!matches) {
    VTLogError("unknown checksum format for %@: %@", sha1, *checksum);
    setError(error, repoError(-1, stringWithFormat("unknown checksum format for %@: %@", sha1, *checksum)));
    return false;
  }
  if (!*matches) {
    VTLogWarn("checksum of stored object %@ is incorrect; replacing stored object", blobKey);
    if (!depot_->putData(data, sha1, storageTypeOfNewData(), dataTransferDelegate, error)) return false;
    if (uploaded) *uploaded = true;
  }
  // Reached after a match and after a successful replacement, but not after a failure, so a date
  // is recorded only for data that matched or was just written.
  if (db) db->setLastValidatedDate(clock().now(), sha1);
  VTLogDetail("validated blob %@", blobKey);
  return true;
}

bool Repo::validateBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                           DataTransferDelegate* dataTransferDelegate, Error* error) {
  bool isPacked = false;
  std::optional<bool> contains = containsBlobInCacheForBlobKey(blobKey, &isPacked, error);
  if (!contains) return false;
  if (!*contains) return putBlobKeyV2CompressedData(blobKey, data, uploaded, dataTransferDelegate, error);
  return validateBlobKeyV2CompressedData(blobKey, data, isPacked, uploaded, dataTransferDelegate, error);
}

// Stored version 2 objects are encrypted and can't be compared with `data` directly. The IV and
// key are read from the stored object, `data` is encrypted again with them, and the result is
// compared with what is stored. A replacement likewise uses the remade object, not `data`.
bool Repo::validateBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool isPacked,
                                           bool* uploaded, DataTransferDelegate* dataTransferDelegate,
                                           Error* error) {
  const std::string sha1 = blobKey.sha1();
  if (didValidateBlobKey(blobKey)) {
    VTLogDebug("already validated %@", blobKey);
    return true;
  }
  if (isArchived(blobKey, isPacked)) return true;
  Error dbError;
  ValidatedSHA1sDB* db = validatedSHA1sDB(&dbError);
  Data masterIV, dataIVAndSymmetricKey;
  if (isPacked) {
    std::optional<Data> stored = blobsPackSet_->dataForSHA1(sha1, true, error);
    if (!stored) return false;
    const std::string storedMD5 = MD5Hash::hashData(*stored);
    if (!encryptor_->masterIV(&masterIV, &dataIVAndSymmetricKey, *stored, error)) return false;
    std::optional<Data> remade =
        encryptedObjectForBlobKey(blobKey, data, masterIV, dataIVAndSymmetricKey, error);
    if (!remade) return false;
    if (MD5Hash::hashData(*remade) == storedMD5) {
      if (db) db->setLastValidatedDate(clock().now(), sha1);
      VTLogDebug("validated packed blob %@ using md5", blobKey);
      return true;
    }
    return replacePackedBlob(*blobsPackSet_, blobKey, sha1, *remade, uploaded, error);
  }
  std::optional<std::string> checksum = depot_->checksumOfObjectWithSHA1(sha1, blobKey.storageType(), error);
  if (!checksum) return false;
  // Only the first kHeaderLength bytes are fetched: they are what masterIV() needs to read the IV
  // and key, and the object as a whole is compared through its checksum.
  std::optional<Data> header = depot_->dataWithRange(ByteRange{0, ObjectFormat::kHeaderLength}, sha1,
                                                     blobKey.storageType(), error);
  if (!header) return false;
  Error headerError;
  if (!encryptor_->masterIV(&masterIV, &dataIVAndSymmetricKey, *header, &headerError)) {
    // Only a header found invalid gets the stored object deleted; other errors leave it in place.
    // The call fails either way, and a failed delete is only logged, so the caller is given the
    // header error.
    if (headerError.code() == kErrorInvalidObject) {
      Error deleteError;
      if (!depot_->deleteDataForSHA1(sha1, blobKey.storageType(), &deleteError)) {
        VTLogError("failed to delete %@: %@", sha1, deleteError);
      }
    }
    setError(error, std::move(headerError));
    return false;
  }
  std::optional<Data> remade = encryptedObjectForBlobKey(blobKey, data, masterIV, dataIVAndSymmetricKey, error);
  if (!remade) return false;
  std::optional<bool> matches = StoredChecksum::matches(*checksum, *remade);
  if (!matches) {
    VTLogError("unknown checksum format for %@: %@", sha1, *checksum);
    setError(error, repoError(-1, stringWithFormat("unknown checksum format for %@: %@", sha1, *checksum)));
    return false;
  }
  if (!*matches) {
    VTLogWarn("checksum of stored object %@ is incorrect; replacing stored object", blobKey);
    if (!depot_->putData(*remade, sha1, storageTypeOfNewData(), dataTransferDelegate, error)) return false;
    if (uploaded) *uploaded = true;
  }
  if (db) db->setLastValidatedDate(clock().now(), sha1);
  VTLogDetail("validated blob %@", blobKey);
  return true;
}

// ---- Archived objects, references, deletion ----

bool Repo::restoreObjectForBlobKey(const BlobKey& blobKey, uint64_t days, int32_t tier,
                                   bool* alreadyRestoredOrRestoring, Error* error) {
  // Tries the blobs packs, the trees packs and the standalone objects in turn. Only "not found"
  // leads to the next place; another error ends the search and is the one returned. lastError is
  // cleared before each new try, so an earlier miss is not reported in place of the later result.
  const std::string sha1 = blobKey.sha1();
  Error lastError;
  if (blobsPackSet_->restorePackForBlobWithSHA1(sha1, days, tier, alreadyRestoredOrRestoring, &lastError)) {
    return true;
  }
  if (lastError.code() == kErrorNotFound) {
    lastError = Error();
    if (treesPackSet_->restorePackForBlobWithSHA1(sha1, days, tier, alreadyRestoredOrRestoring,
                                                  &lastError)) {
      return true;
    }
    if (lastError.code() == kErrorNotFound) {
      lastError = Error();
      if (depot_->restoreObjectForSHA1(sha1, days, tier, blobKey.storageType(), alreadyRestoredOrRestoring,
                                       &lastError)) {
        return true;
      }
    }
  }
  setError(error, std::move(lastError));
  return false;
}

// Reference marks are set only for standalone objects: a packed blob succeeds without one, and a
// blob that is not in the blobs packs is passed to the depot under the key's storage type.
bool Repo::setReferenceCountForBlobKey(const BlobKey& blobKey, Error* error) {
  Error packError;
  std::optional<bool> packed = blobsPackSet_->containsBlobInCacheForSHA1(blobKey.sha1(), &packError);
  if (!packed) {
    VTLogError("error checking blobs packset for %@: %@", blobKey, packError);
    setError(error, std::move(packError));
    return false;
  }
  if (*packed) return true;
  return depot_->setReferenceCountForSHA1(blobKey.sha1(), blobKey.storageType(), error);
}

// Works on the trees pack set alone; blobs and subtrees that the tree names are left as they are.
bool Repo::deleteTreeWithBlobKey(const BlobKey& blobKey, Error* error) {
  return treesPackSet_->deleteBlobForSHA1(blobKey.sha1(), error);
}

// ---- Reachability ----

bool Repo::addSHA1sForTreeBlobKey(const BlobKey& treeBlobKey, std::unordered_set<std::string>& sha1s,
                                  Error* error) {
  // A tree whose SHA-1 is in the set counts as already walked, so a subtree shared by several
  // trees is loaded once.
  if (sha1s.count(treeBlobKey.sha1())) return true;
  std::shared_ptr<Tree> tree = treeForBlobKey(treeBlobKey, error);
  if (!tree) return false;
  if (tree->xattrsBlobKey()) sha1s.insert(tree->xattrsBlobKey()->sha1());
  if (tree->aclBlobKey()) sha1s.insert(tree->aclBlobKey()->sha1());
  for (const auto& [name, node] : tree->nodes()) {
    if (node->isTree()) {
      // A tree node must name exactly one blob, that of the subtree: with 0 keys front() would
      // have nothing to return, and with 2 the second would not be walked.
      if (node->dataBlobKeys().size() != 1) {
        setError(error, Error::make(kCommitTrimmerErrorDomain, -1,
                                    "unexpected tree %@ node %@ has %lu dataBloKeys (expected 1)", treeBlobKey,
                                    name, static_cast<unsigned long>(node->dataBlobKeys().size())));
        return false;
      }
      // The walk into the subtree must come before the insert below. With its key already in the
      // set, the call would return at once and the subtree's contents would be missing.
      if (!addSHA1sForTreeBlobKey(node->dataBlobKeys().front(), sha1s, error)) return false;
    }
    for (const BlobKey& key : node->dataBlobKeys()) sha1s.insert(key.sha1());
    if (node->xattrsBlobKey()) sha1s.insert(node->xattrsBlobKey()->sha1());
    if (node->aclBlobKey()) sha1s.insert(node->aclBlobKey()->sha1());
  }
  // Inserted last, so a tree whose walk failed isn't taken as done by a later call with the same
  // set. Entries added before the failure stay in the set.
  sha1s.insert(treeBlobKey.sha1());
  return true;
}

bool Repo::addSHA1sForCommitBlobKey(const BlobKey& commitBlobKey, std::unordered_set<std::string>& sha1s,
                                    Error* error) {
  // Follows the commit's own tree and no other commit. As with trees, the commit's SHA-1 goes in
  // last, once everything below it has been added.
  if (sha1s.count(commitBlobKey.sha1())) return true;
  std::shared_ptr<Commit> commit = commitForBlobKey(commitBlobKey, error);
  if (!commit) return false;
  if (!addSHA1sForTreeBlobKey(commit->treeBlobKey(), sha1s, error)) return false;
  sha1s.insert(commitBlobKey.sha1());
  return true;
}

// ---- Pack-set housekeeping ----

bool Repo::commitPacksIfNecessary(Error* error) {
  return treesPackSet_->commit(error) && blobsPackSet_->commit(error);
}

bool Repo::consolidatePacks(Error* error) {
  if (!treesPackSet_->consolidate(error)) return false;
  // Blob packs are consolidated only in buckets of type S3; for other types the method succeeds
  // with the trees alone, whose keys are S3 in any bucket.
  if (bucket_->storageType() == kStorageTypeS3 && !blobsPackSet_->consolidate(error)) return false;
  return true;
}

bool Repo::clearItemsDBCachesForPackSetsAndRefs(Error* error) {
  // Both pack sets reload first, then the depot's cached records are cleared for the trees, the
  // blobs and the bucket's data items, in that order. The first failure ends the call and leaves
  // the later ones uncleared.
  treesPackSet_->reloadCache();
  blobsPackSet_->reloadCache();
  if (!depot_->clearCachedPackIdsForPackSet(treesPackSet_->packSetName(), treesPackSet_->storageType(), error)) {
    return false;
  }
  if (!depot_->clearCachedPackIdsForPackSet(blobsPackSet_->packSetName(), blobsPackSet_->storageType(), error)) {
    return false;
  }
  return depot_->clearBucketDataItemsDBCacheForBucketUUID(bucket_->bucketUUID(), error);
}

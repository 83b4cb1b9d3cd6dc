#include "repo/Repo.h"

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/Bucket.h"
#include "repo/Commit.h"
#include "repo/Depot.h"
#include "repo/FetchedObjectSet.h"
#include "repo/ObjectEncryptor.h"
#include "repo/ObjectLimits.h"
#include "repo/StorageType.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"
#include "repo/ValidatedSHA1sDB.h"

namespace {

Error repoError(int64_t code, std::string description) {
  return Error(Repo::errorDomain(), code, std::move(description));
}

bool isPackSetNotFound(const Error& error) {
  return isErrorWithDomain(error, SynchronousPackSet::errorDomain(), static_cast<int32_t>(kErrorNotFound));
}

std::shared_ptr<BufferedInputStream> readerOver(Data data, std::string description) {
  return std::make_shared<BufferedInputStream>(
      std::make_shared<DataInputStream>(std::move(data), std::move(description)));
}

// An object that `packSet` lacks, once more after the pack set's second
// look at the target (its listing and indexes read afresh, once per run):
// true when the read then succeeds; otherwise `readError` holds the read's
// error. The all-zero id names no object (it is asked for only to have the
// cache loaded) and gets no second look.
bool readAfterSecondLook(SynchronousPackSet& packSet, const std::string& sha1, bool withRetry,
                         const PackSet::ObjectCheck& check, Data& stored,
                         Error& readError) {
  if (sha1 == std::string(40, '0')) return false;
  Error lookError;
  if (!packSet.lookAgainAtTarget(&lookError)) {
    VTLogError("second look at pack set %@ failed: %@", packSet.packSetName(), lookError);
    return false;
  }
  Error againError;
  if (packSet.dataForSHA1(sha1, withRetry, check, stored, &againError)) return true;
  readError = std::move(againError);
  return false;
}

}  // namespace

const char* Repo::errorDomain() { return "RepoErrorDomain"; }

Repo::Repo(std::shared_ptr<Bucket> bucket, TargetConnectionDelegate* targetConnectionDelegate,
           RepoDelegate* repoDelegate, RepoActivityListener* activityListener)
    : bucket_(std::move(bucket)),
      targetConnectionDelegate_(targetConnectionDelegate),
      repoDelegate_(repoDelegate),
      repoActivityListener_(activityListener) {}

Repo::~Repo() = default;

std::unique_ptr<Repo> Repo::create(std::shared_ptr<Bucket> bucket,
                                   TargetConnectionDelegate* targetConnectionDelegate,
                                   RepoDelegate* repoDelegate,
                                   RepoActivityListener* activityListener, Error* error) {
  if (!bucket) {
    setError(error, repoError(-1, "no bucket given for Repo"));
    return nullptr;
  }
  // The backup-set UUID names the pack sets' folders and cache files.
  if (!UUIDSyntax::isValidUUID(bucket->bucketUUID())) {
    setError(error, repoError(-1, stringWithFormat("invalid bucket UUID '%@'", bucket->bucketUUID())));
    return nullptr;
  }
  std::unique_ptr<Repo> repo(
      new Repo(bucket, targetConnectionDelegate, repoDelegate, activityListener));
  repo->encryptor_ = ObjectEncryptor::create(bucket->target(), bucket->computerUUID(),
                                             targetConnectionDelegate, error);
  if (!repo->encryptor_) return nullptr;
  repo->depot_ = Depot::create(bucket->target(), bucket->computerUUID(), targetConnectionDelegate, error);
  if (!repo->depot_) return nullptr;
  repo->treesPackSet_ =
      SynchronousPackSet::create(repo->depot_, kStorageTypeS3, bucket->bucketUUID() + "-trees",
                                 repo->encryptor_, true, repo.get(), error);
  if (!repo->treesPackSet_) return nullptr;
  uint32_t blobsStorageType = bucket->storageType();
  if (blobsStorageType == kStorageTypeGlacier) blobsStorageType = kStorageTypeS3Glacier;
  repo->blobsPackSet_ =
      SynchronousPackSet::create(repo->depot_, blobsStorageType, bucket->bucketUUID() + "-blobs",
                                 repo->encryptor_, false, repo.get(), error);
  if (!repo->blobsPackSet_) return nullptr;
  return repo;
}

int32_t Repo::objectEncryptorVersion() const { return encryptor_->encryptionVersion(); }

std::optional<Data> Repo::decryptData(const Data& data, const BlobKey& blobKey, Error* error) const {
  return encryptor_->decryptedDataForObject(data, blobKey, error);
}

std::optional<Data> Repo::decryptData(const Data& data, Error* error) const {
  return encryptor_->decryptedDataForObject(data, error);
}

bool Repo::openObject(Data& stored, const BlobKey& blobKey, ObjectKind kind,
                      std::optional<uint64_t> uncompressedLimit, Data& out, bool* wrongObject, Error* error) const {
  const std::string sha1 = blobKey.sha1();
  const bool v1 = encryptor_->encryptionVersion() == 1;
  *wrongObject = false;
  if (v1 && SHA1Hash::hashData(stored) != sha1) {
    *wrongObject = true;
    setError(error, repoError(kErrorInvalidObject,
                              stringWithFormat("stored object is not %@ (its SHA1 differs)", sha1)));
    return false;
  }
  // From here on a version-1 object is known to be the right one, so a
  // failure is the object's own; for versions 2 and 3 the id is only known
  // once the plaintext is.
  Error decryptError;
  size_t plainOffset = 0;
  size_t plainLength = 0;
  if (!encryptor_->decryptObjectInPlace(stored, blobKey, &plainOffset, &plainLength, &decryptError)) {
    *wrongObject = !v1;
    if (kind == ObjectKind::Tree) {
      setError(error, Error::make(decryptError.domain(), decryptError.code(),
                                  "unable to decrypt tree %@: %@", sha1, decryptError.description()));
    } else {
      setError(error, std::move(decryptError));
    }
    return false;
  }
  const uint8_t* plaintext = stored.data() + plainOffset;
  // Commits are never compressed: their key's compression type is not
  // consulted. Trees, and data blobs read uncompressed, are uncompressed
  // once, within their limit; a version-1 data blob read as stored is not
  // uncompressed at all.
  const bool handOutUncompressed = kind == ObjectKind::Tree || uncompressedLimit.has_value();
  const int32_t type = blobKey.compressionType();
  bool uncompressed = false;
  if (kind != ObjectKind::Commit && (!v1 || handOutUncompressed)) {
    const uint64_t limit = kind == ObjectKind::Tree ? kMaxTreeRecordLength
                           : uncompressedLimit     ? *uncompressedLimit
                                                   : UINT64_MAX;
    Error uncompressError;
    bool decoded = true;
    if (type == kCompressionTypeGzip || type == kCompressionTypeLZ4) {
      decoded = uncompress(plaintext, plainLength, type, limit, out, &uncompressError);
      uncompressed = decoded;
    } else if (plainLength > limit) {
      // Stored as it is (nothing to copy), but more than may be held.
      uncompressError = Error(kDataExtraErrorDomain, kErrorAbsurdLength, std::string());
      decoded = false;
    }
    if (!decoded) {
      if (uncompressError.code() == kErrorAbsurdLength) {
        // Too large to hold, whether or not it is the object: refused as it
        // stands, without a repair. A tree names the bound of its kind, which
        // the format itself does not set.
        setError(error, repoError(kErrorAbsurdLength,
                                  kind == ObjectKind::Tree
                                      ? stringWithFormat("the record of tree %@ is above the %llu bytes (%llu MiB) "
                                                         "that a tree record may have",
                                                         sha1, static_cast<unsigned long long>(limit),
                                                         static_cast<unsigned long long>(limit >> 20))
                                      : stringWithFormat("data of %@ exceed %llu bytes", sha1,
                                                         static_cast<unsigned long long>(limit))));
        return false;
      }
      *wrongObject = !v1;
      setError(error, repoError(kErrorInvalidObject,
                                stringWithFormat(kind == ObjectKind::Tree
                                                     ? "unable to uncompress data for tree %@: %@"
                                                     : "unable to uncompress data for %@: %@",
                                                 sha1, uncompressError.description())));
      return false;
    }
  }
  const uint8_t* content = uncompressed ? out.data() : plaintext;
  const size_t contentLength = uncompressed ? out.size() : plainLength;
  if (!v1 && encryptor_->sha1HashForV2Data(content, contentLength) != std::optional<std::string>(sha1)) {
    *wrongObject = true;
    setError(error, repoError(kErrorInvalidObject,
                              stringWithFormat("stored object is not %@ (its id differs)", sha1)));
    return false;
  }
  // A blob read as stored is handed out still compressed, even when it was
  // uncompressed for the check.
  if (handOutUncompressed && uncompressed) return true;
  out.assign(plaintext, plaintext + plainLength);
  return true;
}

// ---- Commits ----

std::shared_ptr<Commit> Repo::commitForBlobKey(const BlobKey& blobKey, Error* error) {
  return commitForBlobKey(blobKey, nullptr, error);
}

std::shared_ptr<Commit> Repo::commitForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                               Error* error) {
  setError(error, Error());
  return doCommitForBlobKey(blobKey, dataSize, error);
}

std::shared_ptr<Commit> Repo::doCommitForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                                 Error* error) {
  Data plaintext;
  PackSet::ObjectCheck check = [&](Data& stored, bool* wrongObject, Error* e) {
    return openObject(stored, blobKey, ObjectKind::Commit, std::nullopt, plaintext, wrongObject, e);
  };
  Error readError;
  Data stored;
  const bool found = treesPackSet_->dataForSHA1(blobKey.sha1(), true, check, stored, &readError) ||
                     (isPackSetNotFound(readError) &&
                      readAfterSecondLook(*treesPackSet_, blobKey.sha1(), true, check, stored, readError));
  if (!found) {
    if (isPackSetNotFound(readError)) {
      VTLogDebug("commit %@ not found in pack set", blobKey);
      setError(error, repoError(kErrorNotFound, stringWithFormat("Backup record %@ not found", blobKey.sha1())));
    } else {
      setError(error, std::move(readError));
    }
    return nullptr;
  }
  if (dataSize) *dataSize = plaintext.size();
  auto reader = readerOver(std::move(plaintext), stringWithFormat("Commit %@", blobKey));
  return Commit::createWithBufferedInputStream(*reader, error);
}

// ---- Trees ----

std::shared_ptr<Tree> Repo::treeForBlobKey(const BlobKey& blobKey, Error* error) {
  return treeForBlobKey(blobKey, nullptr, error);
}

std::shared_ptr<Tree> Repo::treeForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                           Error* error) {
  setError(error, Error());
  return doTreeForBlobKey(blobKey, dataSize, error);
}

std::shared_ptr<Tree> Repo::doTreeForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                             Error* error) {
  Data record;
  PackSet::ObjectCheck check = [&](Data& stored, bool* wrongObject, Error* e) {
    return openObject(stored, blobKey, ObjectKind::Tree, std::nullopt, record, wrongObject, e);
  };
  Error readError;
  Data stored;
  const bool found = treesPackSet_->dataForSHA1(blobKey.sha1(), true, check, stored, &readError) ||
                     (isPackSetNotFound(readError) &&
                      readAfterSecondLook(*treesPackSet_, blobKey.sha1(), true, check, stored, readError));
  if (!found) {
    if (isPackSetNotFound(readError)) {
      VTLogDebug("tree %@ not found in pack set", blobKey);
      setError(error, repoError(kErrorNotFound, stringWithFormat("tree %@ not found", blobKey.sha1())));
    } else {
      VTLogError("error reading tree %@: %@", blobKey, readError.description());
      setError(error, std::move(readError));
    }
    return nullptr;
  }
  // The stored bytes are done with once the record is out: a large folder's
  // tree is parsed without them beside it.
  Data().swap(stored);
  if (dataSize) *dataSize = record.size();
  auto reader = readerOver(std::move(record), stringWithFormat("Tree %@", blobKey));
  return Tree::createWithBufferedInputStream(*reader, error);
}

// ---- Data blobs ----

std::optional<Data> Repo::dataForBlobKey(const BlobKey& blobKey, Error* error) {
  setError(error, Error());
  Data data, stored;
  if (!doDataForBlobKey(blobKey, std::nullopt, data, stored, error)) return std::nullopt;
  return data;
}

std::optional<Data> Repo::uncompressedDataForBlobKey(const BlobKey& blobKey, uint64_t maxLength, Error* error) {
  Data data, stored;
  if (!uncompressedDataForBlobKey(blobKey, maxLength, data, stored, error)) return std::nullopt;
  return data;
}

bool Repo::uncompressedDataForBlobKey(const BlobKey& blobKey, uint64_t maxLength, Data& data, Data& storedBuffer,
                                      Error* error) {
  setError(error, Error());
  return doDataForBlobKey(blobKey, maxLength, data, storedBuffer, error);
}

std::optional<PackId> Repo::packIdForDataBlobKey(const BlobKey& blobKey) {
  if (blobsPackSet_->storageType() != kStorageTypeS3) return std::nullopt;
  return blobsPackSet_->loadedPackIdForSHA1(blobKey.sha1());
}

bool Repo::fetchDataPack(const PackId& packId, Error* error) {
  return depot_->fetchPackIntoCache(packId, blobsPackSet_->storageType(), error);
}

bool Repo::isStandaloneDataBlob(const BlobKey& blobKey) {
  if (blobKey.storageType() != kStorageTypeS3 || blobsPackSet_->storageType() != kStorageTypeS3) return false;
  std::optional<bool> held = blobsPackSet_->loadedIndexHoldsSHA1(blobKey.sha1());
  return held && !*held;
}

void Repo::startFetchingObjectsAhead(uint64_t byteBudget) {
  fetchedObjects_ = std::make_unique<FetchedObjectSet>(byteBudget);
}

bool Repo::fetchDataObjectAhead(const BlobKey& blobKey, uint64_t expectedBytes, Error* error) {
  FetchedObjectSet* fetched = fetchedObjects_.get();
  if (!fetched) return true;
  const std::string sha1 = blobKey.sha1();
  if (!fetched->beginFetch(sha1, expectedBytes)) return true;
  Data bytes;
  // The budget's claim is at least the plaintext the object may hold.
  bool read = false;
  try {
    read = depot_->dataForSHA1(sha1, blobKey.storageType(), ObjectLimits::standaloneObjectBound(expectedBytes),
                               bytes, error);
  } catch (...) {
    // The fetch must end even so, or a reader waiting for it would wait
    // for ever.
    try {
      setError(error, ExceptionError::fromCurrentException("fetching object " + sha1));
    } catch (...) {
    }
  }
  if (!read) {
    fetched->finishFetch(sha1, std::nullopt);
    return false;
  }
  fetched->finishFetch(sha1, std::move(bytes));
  return true;
}

void Repo::doneWithDataBlob(const BlobKey& blobKey) {
  if (FetchedObjectSet* fetched = fetchedObjects_.get()) fetched->doneWith(blobKey.sha1());
}

void Repo::stopFetchingObjectsAhead() {
  if (FetchedObjectSet* fetched = fetchedObjects_.get()) fetched->stop();
}

bool Repo::doDataForBlobKey(const BlobKey& blobKey, std::optional<uint64_t> uncompressedLimit, Data& out,
                            Data& stored, Error* error) {
  if (blobKey.storageType() == kStorageTypeGlacier) {
    setError(error, repoError(-1, "invalid method doDataBlobForBlobKey: for Glacier BlobKey"));
    return false;
  }
  const std::string sha1 = blobKey.sha1();
  PackSet::ObjectCheck check = [&](Data& bytes, bool* wrongObject, Error* e) {
    return openObject(bytes, blobKey, ObjectKind::DataBlob, uncompressedLimit, out, wrongObject, e);
  };
  Error packError;
  if (blobsPackSet_->dataForSHA1(sha1, false, check, stored, &packError)) return true;
  if (!isPackSetNotFound(packError)) {
    setError(error, std::move(packError));
    return false;
  }

  // An object outside the packs comes from those fetched ahead when it is
  // there or on its way; otherwise it is read into the caller's buffer for
  // stored bytes, which keeps its memory for the next read.
  // A reader that knows how much plaintext it may take takes no more stored
  // bytes than that plaintext can have.
  const uint64_t storedBound = uncompressedLimit ? ObjectLimits::standaloneObjectBound(*uncompressedLimit)
                                                 : ObjectLimits::kMaxStandaloneObjectLength;
  Error depotError;
  const bool fetchedAhead = fetchedObjects_ && fetchedObjects_->take(sha1, stored);
  if (!fetchedAhead && !depot_->dataForSHA1(sha1, blobKey.storageType(), storedBound, stored, &depotError)) {
    if (isErrorWithDomain(depotError, Depot::errorDomain(), static_cast<int32_t>(kErrorNotDownloadable))) {
      setError(error, repoError(kErrorNotDownloadable, depotError.description()));
    } else if (isErrorWithDomain(depotError, Depot::errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
      // Neither in the packs as cached nor standalone: the cache may lack
      // the pack that holds it.
      if (readAfterSecondLook(*blobsPackSet_, sha1, false, check, stored, packError)) return true;
      if (!isPackSetNotFound(packError)) {
        setError(error, std::move(packError));
        return false;
      }
      VTLogDebug("object not found for %@", blobKey);
      setError(error, repoError(kErrorNotFound, stringWithFormat("object not found for %@", sha1)));
    } else {
      setError(error, std::move(depotError));
    }
    return false;
  }
  bool wrongObject = false;
  const bool opened = openObject(stored, blobKey, ObjectKind::DataBlob, uncompressedLimit, out, &wrongObject, error);
  // The next object fetched ahead comes in a buffer of its own: this one
  // is not kept for it, so that a reader holds one object's stored bytes
  // only while it opens them.
  if (fetchedAhead) Data().swap(stored);
  return opened;
}

// ---- Writer-side database ----

ValidatedSHA1sDB* Repo::validatedSHA1sDB(Error* error) {
  std::lock_guard<std::mutex> lock(validatedSHA1sDBLock_);
  if (!validatedSHA1sDB_) {
    validatedSHA1sDB_ = ValidatedSHA1sDB::create(depot_->targetUUID(), error);
  }
  return validatedSHA1sDB_.get();
}

std::string Repo::description() const { return stringWithFormat("<Repo:bucket=%@>", *bucket_); }

// ---- PackSetActivityListener ----

void Repo::packSetActivity(const std::string& activity) {
  if (repoActivityListener_) repoActivityListener_->repoActivity(activity);
}

void Repo::packSetActivityWarning(const std::string& warning) {
  if (repoActivityListener_) repoActivityListener_->repoActivityWarning(warning);
}

void Repo::packSetActivityDidFinish() {
  if (repoActivityListener_) repoActivityListener_->repoActivityDidFinish();
}

bool Repo::packSetActivityListenerRequestsAbort() {
  return repoActivityListener_ && repoActivityListener_->repoActivityListenerRequestsAbort();
}

bool Repo::packSetIsWaitingForArchivedPack(const PackId& packId, const Date& requested, Error* error) {
  if (!repoActivityListener_) return true;
  return repoActivityListener_->repoIsWaitingForArchivedData(
      stringWithFormat("pack %@/%@", packId.packSetName(), packId.packSHA1()), requested, error);
}

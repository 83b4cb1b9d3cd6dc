/*
 * Lets several threads share one PackSet by forwarding calls to it, mostly with lock_ held from
 * start to end. Object reads first try the loaded memory index without the lock and fall back to a
 * locked read, while the two queries on the loaded index never take it. lock_ is not recursive, so
 * a method that holds it must not call another method here that takes it.
 */
#include "repo/SynchronousPackSet.h"

std::unique_ptr<SynchronousPackSet> SynchronousPackSet::create(
    std::shared_ptr<Depot> depot, uint32_t storageType, const std::string& packSetName,
    std::shared_ptr<const ObjectEncryptor> objectEncryptor, bool cachePackFilesToDisk,
    PackSetActivityListener* activityListener, Error* error) {
  std::unique_ptr<PackSet> packSet =
      PackSet::create(std::move(depot), storageType, packSetName, std::move(objectEncryptor),
                      cachePackFilesToDisk, activityListener, error);
  if (!packSet) return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<SynchronousPackSet>(new SynchronousPackSet(std::move(packSet)));
}

std::optional<uint64_t> SynchronousPackSet::sizeOfBlobInCacheForSHA1(const std::string& sha1,
                                                                     Error* error) {
  // The guard is released only after the return value has been built, so no other locked call can
  // run before the result is complete.
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->sizeOfBlobInCacheForSHA1(sha1, error);
}

std::optional<bool> SynchronousPackSet::containsBlobInCacheForSHA1(const std::string& sha1,
                                                                   Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->containsBlobInCacheForSHA1(sha1, error);
}

std::optional<PackId> SynchronousPackSet::packIdForSHA1(const std::string& sha1, Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->packIdForSHA1(sha1, error);
}

std::optional<PackIndexEntry> SynchronousPackSet::packIndexEntryForSHA1(const std::string& sha1,
                                                                        Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->packIndexEntryForSHA1(sha1, error);
}

std::optional<Data> SynchronousPackSet::dataForSHA1(const std::string& sha1, bool withRetry,
                                                    Error* error) {
  // An empty check means that none is made; the lock-free read receives it as a null pointer.
  return dataForSHA1(sha1, withRetry, PackSet::ObjectCheck(), error);
}

std::optional<Data> SynchronousPackSet::dataForSHA1(const std::string& sha1, bool withRetry,
                                                    const PackSet::ObjectCheck& check,
                                                    Error* error) {
  Data data;
  // The lock is taken inside this call; holding it here already would deadlock. On failure the
  // local buffer is dropped, so the caller never sees partial bytes.
  if (!dataForSHA1(sha1, withRetry, check, data, error)) return std::nullopt;
  return data;
}

bool SynchronousPackSet::dataForSHA1(const std::string& sha1, bool withRetry, const PackSet::ObjectCheck& check,
                                     Data& storedBytes, Error* error) {
  // An object of the loaded memory index is read without the lock, so that
  // readers do not queue behind a lookup that goes to the cache database
  // (an object outside the packs) or a repair. With a pack being built the
  // builder may hold the object, which only the locked read looks at; a
  // builder made meanwhile only sends this read the locked way.
  if (packSet_->cacheIsLoaded() && !packSet_->hasPackBuilder()) {
    // No Error is passed, because a false result is not final: the locked read below starts over,
    // and its bytes or its error are what the caller gets. withRetry matters only there.
    if (packSet_->readLoadedObject(sha1, check ? &check : nullptr, storedBytes)) return true;
  }
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->dataForSHA1(sha1, withRetry, check, storedBytes, error);
}

std::optional<PackId> SynchronousPackSet::loadedPackIdForSHA1(const std::string& sha1) {
  // Reading packSet_ itself needs no lock, since the pointer is const and set by the constructor.
  if (!packSet_->cacheIsLoaded()) return std::nullopt;
  return packSet_->loadedPackIdForSHA1(sha1);
}

std::optional<bool> SynchronousPackSet::loadedIndexHoldsSHA1(const std::string& sha1) {
  // While a pack is being built, an object may be in the builder and not yet in the index, so a
  // plain false could be wrong; none tells the caller to ask another way.
  if (!packSet_->cacheIsLoaded() || packSet_->hasPackBuilder()) return std::nullopt;
  return packSet_->loadedIndexHoldsSHA1(sha1);
}

bool SynchronousPackSet::putData(const Data& data, const std::string& sha1, Error* error) {
  // This does not hold back lock-free readers; they turn to the locked read once hasPackBuilder()
  // is true.
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->putData(data, sha1, error);
}

bool SynchronousPackSet::commit(Error* error) {
  // Sharing the lock with putData() means that no object can be added while the commit is under
  // way.
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->commit(error);
}

bool SynchronousPackSet::restorePackForBlobWithSHA1(const std::string& sha1, uint64_t days,
                                                    int32_t tier, bool* alreadyRestoredOrRestoring,
                                                    Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->restorePackForBlobWithSHA1(sha1, days, tier, alreadyRestoredOrRestoring, error);
}

bool SynchronousPackSet::consolidate(Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->consolidate(error);
}

bool SynchronousPackSet::clearCachedPackIdListInItemsDB(Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->clearCachedPackIdListInItemsDB(error);
}

void SynchronousPackSet::reloadCache() {
  // Lock-free reads in progress do not wait for this lock, so PackSet itself has to keep the
  // loaded state usable for them during a reload.
  std::lock_guard<std::mutex> lock(lock_);
  packSet_->reloadCache();
}

bool SynchronousPackSet::deleteBlobForSHA1(const std::string& sha1, Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->deleteBlobForSHA1(sha1, error);
}

void SynchronousPackSet::setArchivedPackWait(std::chrono::milliseconds interval,
                                             std::optional<std::chrono::milliseconds> limit) {
  // Queues behind a locked call in progress, so new values do not reach a wait for an archived
  // pack that is already running.
  std::lock_guard<std::mutex> lock(lock_);
  packSet_->setArchivedPackWait(interval, limit);
}

bool SynchronousPackSet::lookAgainAtTarget(Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  return packSet_->lookAgainAtTarget(error);
}

#pragma once
// A PackSet whose every call runs under one lock ("SynchronousPackSet
// lock"), held for the whole call: a cache load with its 5 loader threads,
// an index rebuild, the wait for an archived pack. One exception keeps the
// restore workers from waiting on each other: once the cache is loaded, a
// read of an object whose entry is in the memory index (with its check)
// runs without the lock, on the calling thread, in parallel with other
// reads and with a locked call in progress (such a read does not even take
// the lock to look at the cache's state); only when that read fails in any
// way is the read made again under the lock, with every repair the pack set
// makes, so a repair is still made for (and its result read by) the read
// that found the fault. The trees and blobs pack sets
// of a backup set have separate locks and never take each other's. Lock
// order: the restore engine's lock, then this lock, then the loader's lock
// and the cache's lock file; listener calls made during a load come with
// this lock held.
//
// Errors and ownership as PackSet's. Any thread may call any operation.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "repo/PackSet.h"

class SynchronousPackSet {
 public:
  static std::unique_ptr<SynchronousPackSet> create(
      std::shared_ptr<Depot> depot, uint32_t storageType, const std::string& packSetName,
      std::shared_ptr<const ObjectEncryptor> objectEncryptor, bool cachePackFilesToDisk,
      PackSetActivityListener* activityListener, Error* error);
  SynchronousPackSet(const SynchronousPackSet&) = delete;
  SynchronousPackSet& operator=(const SynchronousPackSet&) = delete;

  static const char* errorDomain() { return PackSet::errorDomain(); }
  const std::string& packSetName() const { return packSet_->packSetName(); }
  uint32_t storageType() const { return packSet_->storageType(); }

  std::optional<uint64_t> sizeOfBlobInCacheForSHA1(const std::string& sha1, Error* error);
  std::optional<bool> containsBlobInCacheForSHA1(const std::string& sha1, Error* error);
  std::optional<PackId> packIdForSHA1(const std::string& sha1, Error* error);
  std::optional<PackIndexEntry> packIndexEntryForSHA1(const std::string& sha1, Error* error);
  std::optional<Data> dataForSHA1(const std::string& sha1, bool withRetry, Error* error);
  std::optional<Data> dataForSHA1(const std::string& sha1, bool withRetry,
                                  const PackSet::ObjectCheck& check, Error* error);
  // The same into `storedBytes` (replaced, its memory reused).
  bool dataForSHA1(const std::string& sha1, bool withRetry, const PackSet::ObjectCheck& check, Data& storedBytes,
                   Error* error);
  // The pack holding the object, when the loaded cache knows it: none
  // before the cache is loaded and for objects outside the loaded packs.
  // Takes no lock.
  std::optional<PackId> loadedPackIdForSHA1(const std::string& sha1);
  // Whether the loaded cache holds the object: none when it cannot tell
  // (before the cache is loaded, while a pack is being built, for archived
  // pack sets). Takes no lock.
  std::optional<bool> loadedIndexHoldsSHA1(const std::string& sha1);
  bool putData(const Data& data, const std::string& sha1, Error* error);
  bool commit(Error* error);
  bool restorePackForBlobWithSHA1(const std::string& sha1, uint64_t days, int32_t tier,
                                  bool* alreadyRestoredOrRestoring, Error* error);
  bool consolidate(Error* error);
  bool clearCachedPackIdListInItemsDB(Error* error);
  void reloadCache();
  bool lookAgainAtTarget(Error* error);
  bool deleteBlobForSHA1(const std::string& sha1, Error* error);
  void setArchivedPackWait(std::chrono::milliseconds interval,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  explicit SynchronousPackSet(std::unique_ptr<PackSet> packSet) : packSet_(std::move(packSet)) {}

  const std::unique_ptr<PackSet> packSet_;
  std::mutex lock_;  // "SynchronousPackSet lock"
};

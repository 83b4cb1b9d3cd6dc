/*
 * Finds, reads and writes the objects of one pack set. Lookups first run loadCache, which has
 * doLoadCache bring the database in line with the packs listed at the target and then copies the
 * rows into the memory index. Later changes to a pack's rows pass through storePack and dropPack,
 * which write the database first and the memory index second, so the two stay in step. Reads loop
 * in dataForSHA1 around the single attempt of doDataForSHA1, repairing the cache between attempts.
 * Writes collect in a builder through putData until commit turns it into a pack and caches its
 * entries.
 */
#include "repo/PackSet.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "repo/ArchivedPackWait.h"
#include "repo/Depot.h"
#include "repo/ObjectEncryptor.h"
#include "repo/PIELoader.h"
#include "repo/PackBuilder.h"
#include "repo/PackSetActivityListener.h"
#include "repo/PackSetDB.h"
#include "repo/StorageType.h"

namespace {

// The domain matters as much as the code: putData and containsBlobInCacheForSHA1 test for this
// domain with kErrorNotFound to tell an absent object from a lookup that failed.
Error packSetError(int64_t code, std::string description) {
  return Error(PackSet::errorDomain(), code, std::move(description));
}

// Domain and code must both match. kErrorNotFound is used in several domains: from the Depot it
// means that a pack file is gone, which dataForSHA1 repairs, while from this class it means that
// no entry names the object, which ends the read.
bool isDepotError(const Error& error, int64_t code) {
  return isErrorWithDomain(error, Depot::errorDomain(), static_cast<int32_t>(code));
}

}  // namespace

const char* PackSet::errorDomain() { return "PackSetErrorDomain"; }

PackSet::PackSet(std::shared_ptr<Depot> depot, uint32_t storageType, std::string packSetName,
                 std::shared_ptr<const ObjectEncryptor> objectEncryptor, bool cachePackFilesToDisk,
                 PackSetActivityListener* activityListener, std::unique_ptr<PackSetDB> packSetDB)
    : depot_(std::move(depot)),
      storageType_(storageType),
      packSetName_(std::move(packSetName)),
      objectEncryptor_(std::move(objectEncryptor)),
      cachePackFilesToDisk_(cachePackFilesToDisk),
      activityListener_(activityListener),
      packSetDB_(std::move(packSetDB)) {}

// Defined here rather than in the header because the header only forward-declares PackBuilder and
// PackSetDB, and destroying a unique_ptr needs the complete type.
PackSet::~PackSet() = default;

std::unique_ptr<PackSet> PackSet::create(std::shared_ptr<Depot> depot, uint32_t storageType,
                                         const std::string& packSetName,
                                         std::shared_ptr<const ObjectEncryptor> objectEncryptor,
                                         bool cachePackFilesToDisk,
                                         PackSetActivityListener* activityListener, Error* error) {
  // The database is opened while `depot` still holds its pointer; the move into the constructor
  // below empties it, so the two steps cannot change places.
  std::unique_ptr<PackSetDB> db =
      PackSetDB::create(depot->targetUUID(), depot->computerUUID(), packSetName, error);
  if (!db) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<PackSet>(new PackSet(std::move(depot), storageType, packSetName,
                                              std::move(objectEncryptor), cachePackFilesToDisk,
                                              activityListener, std::move(db)));
}

// Takes effect at the next wait, since waitForArchivedPack builds its waiter from these two values
// on each call.
void PackSet::setArchivedPackWait(std::chrono::milliseconds interval,
                                  std::optional<std::chrono::milliseconds> limit) {
  archiveWaitInterval_ = interval;
  archiveWaitLimit_ = limit;
}

// Ends a load when the listener asks for it; see pieLoaderDidLoadPackIndexEntries.
Error PackSet::abortError() const { return packSetError(kErrorAbortRequested, "abort requested"); }

// ---- The cache ----

bool PackSet::loadCache(Error* error) {
  // Makes the call cheap enough to stand at the start of each lookup. After reloadCache has
  // cleared the flag, the next lookup does the whole load again.
  if (cacheIsLoaded()) return true;
  Error loadError;
  bool ok = doLoadCache(&loadError);
  if (!ok && loadError.code() == kErrorPackCacheInvalid) {
    // A pack in the cached folder listing is gone: list the folder afresh.
    if (!clearCachedPackIdListInItemsDB(error)) return false;
    // Tried a second time only: if the fresh listing fails as well, that error goes to the caller.
    ok = doLoadCache(&loadError);
  }
  if (!ok || !loadMemoryIndex(&loadError)) {
    setError(error, std::move(loadError));
    return false;
  }
  // Set last, and with release order, so that a thread which sees true through cacheIsLoaded()
  // also sees the finished load. After a failure the flag stays false and the next lookup starts
  // the load again.
  cacheIsLoaded_.store(true, std::memory_order_release);
  return true;
}

// ---- The memory index ----

bool PackSet::ObjectSHA1::operator==(const ObjectSHA1& other) const {
  return memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

size_t PackSet::ObjectSHA1Hash::operator()(const ObjectSHA1& sha1) const {
  size_t h;  // SHA-1 bytes are evenly spread already
  // Takes the first sizeof(size_t) bytes of the digest. Equal digests give equal hashes, as the
  // map needs, and memcpy avoids reading the byte array through a pointer that may not be aligned.
  memcpy(&h, sha1.bytes, sizeof h);
  return h;
}

// Turns 40 hex digits into 20 bytes, two digits a byte: "a3" gives 10 * 16 + 3 = 163. On false,
// `sha1` may be partly written, so callers must not use it.
bool PackSet::parseSHA1(const std::string& text, ObjectSHA1* sha1) {
  if (text.size() != 40) return false;
  for (size_t i = 0; i < 20; ++i) {
    int v = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return false;  // only the lowercase form names an object
      }
      v = v * 16 + d;
    }
    sha1->bytes[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Builds the new index in local variables and swaps it in under the lock at the end. Readers on
// other threads keep the former index during the long database read, and a failed read leaves that
// index as it was.
bool PackSet::loadMemoryIndex(Error* error) {
  std::unordered_map<ObjectSHA1, ObjectPlace, ObjectSHA1Hash> index;
  std::vector<PackId> packs;
  std::unordered_map<PackId, uint32_t, PackIdHash> numbers;
  const bool ok = packSetDB_->enumeratePackIndexEntries(
      [&](const std::string& objectSHA1, const std::string& packSHA1, const std::string& packSetName,
          uint64_t offset, uint64_t length) {
        ObjectSHA1 key;
        // A row that cannot name an object stays in the database only,
        // where a lookup of exactly its text still finds it.
        if (!parseSHA1(objectSHA1, &key)) return;
        PackId packId(packSetName, packSHA1);
        // A pack gets the next free number at its first row and keeps it for later ones: rows of
        // packs A, B, A get 0, 1, 0, and `packs` becomes [A, B]. Entries thus carry a small number
        // instead of a whole PackId. The emplace must come before the push_back, because the
        // number is the size before the pack is added.
        auto number = numbers.emplace(packId, static_cast<uint32_t>(packs.size()));
        if (number.second) packs.push_back(std::move(packId));
        index[key] = ObjectPlace{number.first->second, offset, length};
      },
      error);
  if (!ok) return false;
  // Taken only now, so the lock is held for the moves alone and not while the database is read.
  std::unique_lock<std::shared_mutex> lock(indexLock_);
  memoryIndex_ = std::move(index);
  memoryPacks_ = std::move(packs);
  memoryPackNumbers_ = std::move(numbers);
  memoryIndexLoaded_ = true;
  return true;
}

// Replaces all that the cache holds for the pack. The database goes first: if the insertion fails,
// the memory index is untouched and the two still agree. Because an object moves to the pack
// stored last, the order of calls decides which pack wins when two claim the same object;
// doLoadCache relies on this.
bool PackSet::storePack(const PackId& packId, const std::vector<PackIndexEntry>& entries, Error* error) {
  if (!packSetDB_->insertPackId(packId, entries, error)) return false;
  std::unique_lock<std::shared_mutex> lock(indexLock_);
  if (!memoryIndexLoaded_) return true;  // the load reads it from the database
  // As in the database: the pack's earlier entries go, and each object
  // moves to this pack.
  auto known = memoryPackNumbers_.find(packId);
  uint32_t number;
  if (known != memoryPackNumbers_.end()) {
    number = known->second;
    // Walks the whole index, since nothing maps a pack to its objects. Without it, objects that
    // the new entries no longer name would still lead into this pack.
    std::erase_if(memoryIndex_, [&](const auto& item) { return item.second.pack == number; });
  } else {
    // The number must equal the position that push_back is about to fill, because memoryIndexEntry
    // uses it as an index into memoryPacks_.
    number = static_cast<uint32_t>(memoryPacks_.size());
    memoryPacks_.push_back(packId);
    memoryPackNumbers_.emplace(packId, number);
  }
  for (const PackIndexEntry& entry : entries) {
    ObjectSHA1 key;
    if (parseSHA1(entry.objectSHA1(), &key)) {
      memoryIndex_[key] = ObjectPlace{number, entry.offset(), entry.dataLength()};
    }
  }
  return true;
}

// Removes the pack's rows, then its objects from memory. The pack keeps its number and its slot in
// memoryPacks_: erasing the slot would shift the later packs and make their entries name the wrong
// pack. If the pack is stored again, storePack finds the old number and uses it.
bool PackSet::dropPack(const PackId& packId, Error* error) {
  if (!packSetDB_->deletePackId(packId, error)) return false;
  std::unique_lock<std::shared_mutex> lock(indexLock_);
  auto known = memoryPackNumbers_.find(packId);
  if (known != memoryPackNumbers_.end()) {
    const uint32_t number = known->second;
    std::erase_if(memoryIndex_, [&](const auto& item) { return item.second.pack == number; });
  }
  return true;
}

// Returns a copy built under the shared lock, so the caller can use the entry after the lock is
// released, even while another thread changes the index.
std::optional<PackIndexEntry> PackSet::memoryIndexEntry(const std::string& sha1) {
  ObjectSHA1 key;
  if (!parseSHA1(sha1, &key)) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(indexLock_);
  auto found = memoryIndex_.find(key);
  if (found == memoryIndex_.end()) return std::nullopt;
  return PackIndexEntry(memoryPacks_[found->second.pack], found->second.offset, found->second.length, sha1);
}

std::optional<PackId> PackSet::loadedPackIdForSHA1(const std::string& sha1) {
  if (storageType_ == kStorageTypeGlacier) return std::nullopt;
  std::optional<PackIndexEntry> entry = memoryIndexEntry(sha1);
  if (!entry) return std::nullopt;
  return entry->packId();
}

// False means that a loaded index lacks the object; an empty result means that the index gives no
// answer. The loaded flag is read under the same lock as the map, so the two belong together.
std::optional<bool> PackSet::loadedIndexHoldsSHA1(const std::string& sha1) {
  if (storageType_ == kStorageTypeGlacier) return std::nullopt;
  ObjectSHA1 key;
  if (!parseSHA1(sha1, &key)) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(indexLock_);
  if (!memoryIndexLoaded_) return std::nullopt;
  return memoryIndex_.count(key) != 0;
}

// The index lock is already released when the Depot is asked, so a slow read holds up no change of
// the index. Errors are dropped (null is passed for them), because the caller answers a false with
// the full read, which finds the error again and reports it.
bool PackSet::readLoadedObject(const std::string& sha1, const ObjectCheck* check, Data& storedBytes) {
  if (storageType_ == kStorageTypeGlacier) return false;
  std::optional<PackIndexEntry> entry = memoryIndexEntry(sha1);
  if (!entry) return false;
  if (!depot_->dataForPackIndexEntry(*entry, storageType_, storedBytes, nullptr)) return false;
  bool wrongObject = false;
  return !check || (*check)(storedBytes, &wrongObject, nullptr);
}

// Works in a fixed order: list the packs, rebuild the suspicious ones, read which packs the
// database knows, load the missing indexes, drop what is no longer listed. With A, B and C listed
// and A and D in the database, it loads B and C and drops D.
bool PackSet::doLoadCache(Error* error) {
  if (activityListener_) activityListener_->packSetActivity("Reading pack list...");
  auto listed = depot_->packIdsForPackSet(packSetName_, storageType_, error);
  if (!listed) return false;
  VTLogDebug("%@: %ld packIds found", packSetName_, static_cast<long>(listed->size()));

  std::unordered_set<PackId, PackIdHash> leftOut;
  std::unordered_set<PackId, PackIdHash> rebuilt;
  for (const PackId& packId : *listed) {
    // Three outcomes: no value is a failure and ends the load, false leaves the pack to the normal
    // path below, and true has its index rebuilt here.
    std::optional<bool> suspicious = depot_->packIsSuspicious(packId, storageType_, error);
    if (!suspicious) return false;
    if (!*suspicious) continue;
    auto known = rebuiltEntries_.find(packId);
    if (known != rebuiltEntries_.end()) {
      // Rebuilt from its own bytes earlier in this run (the old index could
      // not be removed): a pack's bytes never change, nor do its entries.
      if (!storePack(packId, known->second, error)) return false;
      rebuilt.insert(packId);
      continue;
    }
    // Dropped before the rebuild is tried, so that a pack which cannot be rebuilt leaves no
    // doubtful entries behind.
    if (!dropPack(packId, error)) return false;
    Error rebuildError;
    std::optional<Data> indexData =
        depot_->recreateIndexForPack(packId, storageType_, *objectEncryptor_, &rebuildError);
    std::optional<std::vector<PackIndexEntry>> entries;
    if (indexData) entries = PackIndex(packId, std::move(*indexData)).packIndexEntries(&rebuildError);
    if (!entries) {
      VTLogError("skipping pack %@: %@", packId, rebuildError);
      if (activityListener_) {
        activityListener_->packSetActivityWarning(
            stringWithFormat("Skipping pack %@: %@", packId, rebuildError.description()));
      }
      // One pack that cannot be rebuilt does not fail the load. It is only kept out of the loading
      // step below, which would otherwise read the very index that was suspected.
      leftOut.insert(packId);
      continue;
    }
    // The rebuilt entries go straight into the cache: the rebuilt index may
    // not have been stored at the target (a read-only target), and the old
    // one must not be loaded instead.
    if (!storePack(packId, *entries, error)) return false;
    rebuilt.insert(packId);
    rebuiltEntries_[packId] = *entries;
  }

  // Read after the rebuilds, so it reflects their drops and insertions. The loop at the end works
  // from this snapshot; packs loaded in between need no check there, as they come from the
  // listing.
  auto cached = packSetDB_->packIds(error);
  if (!cached) return false;
  VTLogDebug("%@: %ld packIds already in DB", packSetName_, static_cast<long>(cached->size()));

  std::vector<PackId> toLoad;
  for (const PackId& packId : *listed) {
    if (leftOut.count(packId) || rebuilt.count(packId)) continue;
    // True only during the second look, and not for a pack with entries rebuilt in this run, whose
    // stored index may still be the wrong one.
    const bool reread = reloadEveryIndex_ && !rebuiltEntries_.count(packId);
    if (reread || !cached->count(packId)) toLoad.push_back(packId);
  }
  if (!toLoad.empty()) {
    // The loader hands the entries of the packs to pieLoaderDidLoadPackIndexEntries, which stores
    // them; this thread waits until it is done.
    PIELoader loader(*this, std::move(toLoad), *depot_, storageType_, *objectEncryptor_);
    if (!loader.waitForCompletion(error)) return false;
  }
  if (reloadEveryIndex_) {
    // What was rebuilt from a pack's own bytes wins over what the indexes
    // just read claim for the same objects.
    for (const auto& [packId, entries] : rebuiltEntries_) {
      if (listed->count(packId) && !leftOut.count(packId) && !storePack(packId, entries, error)) return false;
    }
  }

  for (const PackId& packId : *cached) {
    if (!listed->count(packId) || leftOut.count(packId)) {
      if (!dropPack(packId, error)) return false;
    }
  }
  if (activityListener_) activityListener_->packSetActivityDidFinish();
  return true;
}

// Clears only the flag. The memory index stays in place, and storePack and dropPack keep it up to
// date, until the next load replaces it.
void PackSet::reloadCache() { cacheIsLoaded_.store(false, std::memory_order_release); }

bool PackSet::lookAgainAtTarget(Error* error) {
  if ((lookedAgain_ && !rebuildDroppedObjects_) || storageType_ == kStorageTypeGlacier) return true;
  // Both flags change before the target is asked, so a look that fails also counts as made.
  lookedAgain_ = true;
  rebuildDroppedObjects_ = false;
  VTLogInfo("looking again at pack set %@ at the target", packSetName_);
  if (!clearCachedPackIdListInItemsDB(error)) return false;
  reloadEveryIndex_ = true;
  const bool ok = loadCache(error);
  // Reset whether or not the load succeeded; otherwise a later ordinary load would read the
  // indexes of packs that are already cached.
  reloadEveryIndex_ = false;
  return ok;
}

// The loaded flag is cleared only after the Depot has forgotten the listing, so a failure leaves a
// loaded cache in use.
bool PackSet::clearCachedPackIdListInItemsDB(Error* error) {
  if (!depot_->clearCachedPackIdsForPackSet(packSetName_, storageType_, error)) return false;
  cacheIsLoaded_.store(false, std::memory_order_release);
  return true;
}

bool PackSet::pieLoaderDidLoadPackIndexEntries(const std::vector<PackIndexEntry>& entries,
                                               const PackId& packId, uint64_t index,
                                               uint64_t total, Error* error) {
  if (activityListener_) {
    activityListener_->packSetActivity(stringWithFormat("Caching pack index %ld of %ld",
                                                        static_cast<long>(index),
                                                        static_cast<long>(total)));
  }
  // Stored before the listener is asked about an abort, so the index just read is kept in the
  // database and need not be fetched again by the next load.
  if (!storePack(packId, entries, error)) return false;
  if (activityListener_ && activityListener_->packSetActivityListenerRequestsAbort()) {
    setError(error, abortError());
    return false;
  }
  return true;
}

// ---- Lookups ----

std::optional<PackIndexEntry> PackSet::packIndexEntryForSHA1(const std::string& sha1,
                                                             Error* error) {
  if (!loadCache(error)) return std::nullopt;
  if (std::optional<PackIndexEntry> entry = memoryIndexEntry(sha1)) return entry;
  Error lookupError;
  std::optional<PackIndexEntry> entry = packSetDB_->packIndexEntryForSHA1(sha1, &lookupError);
  if (entry) return entry;
  // Turns the database's "not found" into this class's own, which callers test for. Other database
  // errors pass through unchanged, so a broken database is not mistaken for an absent object.
  if (isErrorWithDomain(lookupError, PackSetDB::errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
    setError(error, packSetError(kErrorNotFound, stringWithFormat("object %@ not found in pack set %@",
                                                                  sha1, packSetName_)));
  } else {
    setError(error, std::move(lookupError));
  }
  return std::nullopt;
}

// Checks the index first, then the builder, where objects wait that are not yet in a pack. No
// value means that the lookup failed, which must not be read as "not there".
std::optional<bool> PackSet::containsBlobInCacheForSHA1(const std::string& sha1, Error* error) {
  Error lookupError;
  if (packIndexEntryForSHA1(sha1, &lookupError)) return true;
  if (isErrorWithDomain(lookupError, errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
    return packBuilder_ && packBuilder_->containsObjectForSHA1(sha1);
  }
  setError(error, std::move(lookupError));
  return std::nullopt;
}

std::optional<uint64_t> PackSet::sizeOfBlobInCacheForSHA1(const std::string& sha1, Error* error) {
  // An object still in the builder is answered from there, without loading the cache.
  if (packBuilder_ && packBuilder_->containsObjectForSHA1(sha1)) {
    std::optional<Data> data = packBuilder_->dataForSHA1(sha1, error);
    if (!data) return std::nullopt;
    return data->size();
  }
  std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, error);
  if (!entry) return std::nullopt;
  return entry->dataLength();
}

std::optional<PackId> PackSet::packIdForSHA1(const std::string& sha1, Error* error) {
  std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, error);
  if (!entry) return std::nullopt;
  return entry->packId();
}

// ---- Reads ----

bool PackSet::doDataForSHA1(const std::string& sha1, const ObjectCheck* check, bool* wrongObject,
                            Data& storedBytes, Error* error) {
  *wrongObject = false;
  if (storageType_ == kStorageTypeGlacier) {
    setError(error, packSetError(-1, "cannot get pack data directly from Glacier"));
    return false;
  }
  Error lookupError;
  std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, &lookupError);
  if (entry) {
    if (!depot_->dataForPackIndexEntry(*entry, storageType_, storedBytes, error)) return false;
    if (!check) return true;
    Error checkError;
    if ((*check)(storedBytes, wrongObject, &checkError)) return true;
    // The check's verdict decides the outcome: a wrong object becomes kErrorInvalidObject and,
    // through `wrongObject`, leads dataForSHA1 to rebuild the index. Any other check failure is
    // passed on as it is, as a new index would not cure it.
    if (*wrongObject) {
      VTLogError("%@ does not hold object %@: %@", *entry, sha1, checkError);
      setError(error, packSetError(kErrorInvalidObject,
                                   stringWithFormat("object at offset %qu of pack %@ is not %@: %@",
                                                    entry->offset(), entry->packId(), sha1,
                                                    checkError.description())));
    } else {
      setError(error, std::move(checkError));
    }
    return false;
  }
  // Only an object without an entry may still be in the builder; any other lookup error ends the
  // attempt here.
  if (lookupError.code() != kErrorNotFound) {
    setError(error, std::move(lookupError));
    return false;
  }
  if (packBuilder_) {
    Error builderError;
    std::optional<Data> data = packBuilder_->dataForSHA1(sha1, &builderError);
    if (data) {
      VTLogDebug("packed sha1 %@ found in pack builder", sha1);
      storedBytes = std::move(*data);
      return true;
    }
    if (!isErrorWithDomain(builderError, PackBuilder::errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
      setError(error, std::move(builderError));
      return false;
    }
  } else {
    VTLogDebug("packed sha1 %@ not found", sha1);
  }
  setError(error, packSetError(kErrorNotFound, stringWithFormat("%@ not found in packset", sha1)));
  return false;
}

std::optional<Data> PackSet::dataForSHA1(const std::string& sha1, bool withRetry, Error* error) {
  return dataForSHA1(sha1, withRetry, ObjectCheck(), error);
}

std::optional<Data> PackSet::dataForSHA1(const std::string& sha1, bool withRetry,
                                         const ObjectCheck& check, Error* error) {
  Data data;
  if (!dataForSHA1(sha1, withRetry, check, data, error)) return std::nullopt;
  return data;
}

bool PackSet::dataForSHA1(const std::string& sha1, bool withRetry, const ObjectCheck& check, Data& storedBytes,
                          Error* error) {
  int maxAttempts = withRetry ? kMaxReadAttempts : 1;
  bool indexRebuilt = false;
  bool listingReloaded = false;
  Error last;
  // A repair is made for the read that found the fault: it always gets the
  // attempt that reads what the repair produced.
  auto grantAttemptAfter = [&](int attempt) { maxAttempts = std::max(maxAttempts, attempt + 2); };

  // Without retry the loop starts with one attempt. A fresh listing after attempt 0 raises the
  // limit to max(1, 0 + 2) = 2, and a rebuild after attempt 1 raises it to 3. As both repairs are
  // made at most once per call, the limit cannot keep growing.
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    bool wrongObject = false;
    if (doDataForSHA1(sha1, check ? &check : nullptr, &wrongObject, storedBytes, &last)) return true;

    if (isDepotError(last, kErrorNotFound)) {
      // The pack file is gone: drop its rows, and once per read list the
      // pack set afresh, since its objects may have moved to another pack.
      Error lookupError;
      std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, &lookupError);
      // The rows must go, or the next attempt would be led to the same missing file. The entry is
      // looked up again because doDataForSHA1 does not hand out the one it used.
      if (entry && !dropPack(entry->packId(), error)) return false;
      if (!listingReloaded) {
        listingReloaded = true;
        if (!clearCachedPackIdListInItemsDB(error)) return false;
        grantAttemptAfter(attempt);
      }
      continue;
    }

    // Two signs of the same fault: the offset leads to no valid record, or it leads to a record
    // that the check rejects as another object.
    const bool badEntry = isDepotError(last, kErrorInvalidPackEntryOffset) || wrongObject;
    if (badEntry && !indexRebuilt) {
      VTLogError("invalid pack index entry (recreating index): %@", last);
      std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, error);
      if (!entry) return false;
      if (!repairIndexForEntry(*entry, error)) return false;
      indexRebuilt = true;
      grantAttemptAfter(attempt);
      continue;
    }
    if (badEntry) {
      // The rebuilt index leads to the same wrong place: the object itself
      // is damaged in its pack. The cache now holds the pack's true entries,
      // so the pack's other objects stay readable.
      setError(error, packSetError(kErrorInvalidObject, last.description()));
      return false;
    }
    setError(error, std::move(last));
    return false;
  }
  setError(error, std::move(last));
  return false;
}

// `entry` is the caller's own copy, so it stays valid while storePack replaces the pack's rows and
// memory entries at the end.
bool PackSet::repairIndexForEntry(const PackIndexEntry& entry, Error* error) {
  const PackId& packId = entry.packId();
  if (storageType_ == kStorageTypeS3Glacier) {
    VTLogInfo("restoring pack %@ in order to recreate index", packId);
    bool alreadyRestoredOrRestoring = false;
    // The 10 is the number of days and the 2 the tier, in the order in which
    // restorePackForBlobWithSHA1 passes them.
    if (!depot_->restorePackWithId(packId, 10, 2, storageType_, &alreadyRestoredOrRestoring, error)) {
      return false;
    }
    // emplace keeps a time that is already there, so a second repair of the same pack tells the
    // listener when the restore was first requested, not when it was last asked for.
    const Date requested = restoreRequested_.emplace(packId, Date::now()).first->second;
    if (!waitForArchivedPack(packId, requested, error)) return false;
  }
  // The old index is replaced only once the rebuild has succeeded, so a
  // pack that cannot be rebuilt keeps the index it had.
  VTLogInfo("deleting bad index for %@", packId);
  std::optional<Data> indexData =
      depot_->recreateIndexForPack(packId, storageType_, *objectEncryptor_, error);
  if (!indexData) return false;
  std::optional<std::vector<PackIndexEntry>> entries =
      PackIndex(packId, std::move(*indexData)).packIndexEntries(error);
  if (!entries) return false;
  const bool holdsObject = std::any_of(entries->begin(), entries->end(), [&](const PackIndexEntry& rebuiltEntry) {
    return rebuiltEntry.objectSHA1() == entry.objectSHA1();
  });
  // Allows lookAgainAtTarget one more pass. The object asked for is not in this pack after all,
  // and storing the rebuilt entries removes it from the cache.
  if (!holdsObject) rebuildDroppedObjects_ = true;
  // Kept for later loads, where doLoadCache stores these entries instead of trusting the pack's
  // index again.
  rebuiltEntries_[packId] = *entries;
  return storePack(packId, *entries, error);
}

// Fetches the pack until it arrives and uses the result only as a sign that it is readable; the
// bytes are dropped, and the caller's rebuild asks the Depot itself.
bool PackSet::waitForArchivedPack(const PackId& packId, const Date& requested, Error* error) {
  ArchivedPackWait waiter(archiveWaitInterval_, archiveWaitLimit_);
  bool waited = false;
  const bool ready =
      waiter
          .wait(
              [&](Error* e) -> std::optional<Data> {
                std::optional<Data> data = depot_->packDataForPackId(packId, storageType_, false, e);
                if (!data && e->code() == kErrorNotDownloadable) {
                  VTLogDetail("waiting for pack %@ to be downloadable", packId);
                }
                return data;
              },
              [&](Error* e) {
                // Records that the listener was told of a wait, so its status is reset below only
                // when there was one. Without a listener the wait goes on until the pack arrives,
                // the limit passes or the fetch fails for good.
                waited = true;
                if (!activityListener_) return true;
                return activityListener_->packSetIsWaitingForArchivedPack(packId, requested, e);
              },
              error)
          .has_value();
  // The listener's status told of the wait; it now tells of the work again.
  if (ready && waited && activityListener_) activityListener_->packSetActivityDidFinish();
  return ready;
}

std::optional<PackIndex> PackSet::packIndexForPackId(const PackId& packId, Error* error) {
  Error indexError;
  std::optional<Data> indexData = depot_->indexDataForPackId(packId, &indexError);
  if (!indexData) {
    // A rebuild is tried only when the index is missing and the storage type is kStorageTypeS3.
    // Any other failure, such as an unreachable target, says nothing about the index and is
    // returned.
    if (indexError.code() != kErrorNotFound || storageType_ != kStorageTypeS3) {
      setError(error, std::move(indexError));
      return std::nullopt;
    }
    indexData = depot_->recreateIndexForPack(packId, kStorageTypeS3, *objectEncryptor_, error);
    if (!indexData) return std::nullopt;
  }
  return PackIndex(packId, std::move(*indexData));
}

// ---- Writer side ----

void PackSet::makePackBuilder() {
  // Does nothing when a builder exists, so objects already gathered are kept. The atomic flag
  // mirrors the pointer for threads that ask without the pack set's lock and must not touch the
  // pointer itself.
  if (!packBuilder_) {
    packBuilder_ = std::make_unique<PackBuilder>(*depot_, storageType_, packSetName_,
                                                 packBuilderBuffer_, cachePackFilesToDisk_);
    hasPackBuilder_.store(true, std::memory_order_release);
  }
}

// Adds the object only if no pack holds it yet, so storing the same object again costs a lookup
// and no space. A lookup that fails for another reason ends the call, since the object's presence
// is then unknown.
bool PackSet::putData(const Data& data, const std::string& sha1, Error* error) {
  makePackBuilder();
  Error lookupError;
  if (!packIndexEntryForSHA1(sha1, &lookupError)) {
    if (!isErrorWithDomain(lookupError, errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
      setError(error, std::move(lookupError));
      return false;
    }
    packBuilder_->addData(data, sha1);
  }
  // Compares with 5 * 1000000 = 5000000 bytes: a builder of exactly that size stays open, and one
  // byte more commits it. The object that crosses the limit is part of the pack.
  if (packBuilder_->size() > maxPackFileSizeMB * 1000000) {
    VTLogDebug("pack builder is full for pack set %@", packSetName_);
    return commit(error);
  }
  return true;
}

bool PackSet::commit(Error* error) {
  // Nothing gathered or nothing changed counts as success, so callers may commit at any time
  // without writing an empty pack.
  if (!packBuilder_ || packBuilder_->size() == 0 || !packBuilder_->isModified()) return true;
  std::optional<PackId> packId = packBuilder_->commit(error);
  if (!packId) return false;
  VTLogDebug("committed new pack %@", *packId);
  // Dropped only after the pack was written; when the builder's commit fails, it stays in place
  // for another try.
  packBuilder_.reset();
  hasPackBuilder_.store(false, std::memory_order_release);
  // The entries come from the pack's index as the Depot returns it, not from the builder, so the
  // cache holds what a later load would read.
  std::optional<PackIndex> index = packIndexForPackId(*packId, error);
  if (!index) return false;
  auto entries = index->packIndexEntries(error);
  if (!entries) return false;
  return storePack(*packId, *entries, error);
}

// A pack is not edited in place: its other objects are copied into the builder, committed as a new
// pack, and then the old one is deleted. Removing B from a pack of A, B and C writes A and C anew.
// Objects already waiting in the builder go into the same commit.
bool PackSet::deleteBlobForSHA1(const std::string& sha1, Error* error) {
  VTLogInfo("deleting invalid object %@", sha1);
  Error lookupError;
  std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, &lookupError);
  if (!entry) {
    if (lookupError.code() == kErrorNotFound) return true;
    setError(error, std::move(lookupError));
    return false;
  }
  // Copied out because the commit below moves entries to the new pack, while the old pack's id is
  // needed until the end.
  const PackId packId = entry->packId();
  std::optional<PackIndex> index = packIndexForPackId(packId, error);
  if (!index) return false;
  auto entries = index->packIndexEntries(error);
  if (!entries) return false;
  makePackBuilder();
  for (const PackIndexEntry& other : *entries) {
    if (other.objectSHA1() == sha1) continue;
    // Read without the extra attempts, and a failure stops the deletion while the old pack is
    // still whole.
    std::optional<Data> data = dataForSHA1(other.objectSHA1(), false, error);
    if (!data) return false;
    packBuilder_->addData(*data, other.objectSHA1());
  }
  packBuilder_->removeDataForSHA1(sha1);
  // Must succeed before anything is deleted: until then the old pack may be the only place that
  // holds the other objects.
  if (!commit(error)) return false;
  Error deleteError;
  if (!depot_->deletePack(packId, storageType_, &deleteError)) {
    VTLogError("failed to delete pack %@ with invalid object %@: %@", packId, sha1, deleteError);
    setError(error, std::move(deleteError));
    return false;
  }
  if (!depot_->deleteIndex(packId, &deleteError)) {
    VTLogError("failed to delete index %@ with invalid object %@: %@", packId, sha1, deleteError);
    setError(error, std::move(deleteError));
    return false;
  }
  // The commit has already moved the other objects to the new pack in the cache, so this removes
  // only what still points to the old one, among it the deleted object.
  if (!dropPack(packId, &deleteError)) {
    VTLogError("failed to delete pack with invalid object %@ from the database: %@", sha1, deleteError);
    setError(error, std::move(deleteError));
    return false;
  }
  return true;
}

bool PackSet::restorePackForBlobWithSHA1(const std::string& sha1, uint64_t days, int32_t tier,
                                         bool* alreadyRestoredOrRestoring, Error* error) {
  std::optional<PackIndexEntry> entry = packIndexEntryForSHA1(sha1, error);
  if (!entry) return false;
  Error restoreError;
  if (depot_->restorePackWithId(entry->packId(), days, tier, storageType_, alreadyRestoredOrRestoring,
                                &restoreError)) {
    return true;
  }
  // A missing pack is reported as a missing object, in this class's domain and with both names,
  // since the caller asked for an object and knows nothing of packs.
  if (isDepotError(restoreError, kErrorNotFound)) {
    setError(error, packSetError(kErrorNotFound, stringWithFormat("blob %@ not found because pack %@ not found",
                                                                  sha1, entry->packId())));
  } else {
    setError(error, std::move(restoreError));
  }
  return false;
}

// Reports success without touching packs, cache or error.
bool PackSet::consolidate(Error*) {
  VTLogDebug("not consolidating packs for now");
  return true;
}

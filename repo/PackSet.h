#pragma once
// One named collection of pack files at the target (for example the
// backup-set UUID followed by "-trees"): where the object with a given SHA-1
// lies and its stored bytes, answered from the pack-set cache (PackSetDB),
// which is brought up to date from the packs' index files on first use
// (PIELoader, 5 threads). When what an index entry leads to turns out to be
// wrong, the pack set rebuilds the pack's index from the pack, stores the
// rebuilt entries in its cache and reads again; a pack that is gone makes it
// list the pack set again once. On the writer side it gathers new objects
// into a PackBuilder and writes full packs.
//
// Reads can be checked: dataForSHA1() takes an ObjectCheck that looks at the
// stored bytes before they are handed out (the repository checks that they
// are the object whose id was asked for). Bytes that are another object, or
// none, go through the same repair as an entry whose offset leads to no
// record.
//
// Errors: "PackSetErrorDomain" -2 (not in the pack set), -7 (abort
// requested while loading), -40 (what the entry leads to is still wrong
// after the index was rebuilt), -1 (storage type 2, no data); the Depot's,
// the cache database's and the loader's errors otherwise, unchanged.
//
// Ownership: shares the Depot and the encryptor with the other pack set of
// the backup set; owns its cache database, builder and builder buffer. The
// listener is not owned and must outlive the pack set.
//
// The index in memory: once the cache is loaded, the pack set holds every
// entry of it in memory (about 80 bytes an object) and answers lookups from
// there, without the cache's lock file and without a query; the database is
// read once per load and changed by every insertion and deletion, which the
// memory index follows. An object it lacks is looked up in the database as
// well (another process may have stored it since the load).
//
// Thread-safety: SynchronousPackSet serialises every call under one lock,
// except readLoadedObject(), which may run on any thread at the same time
// as any call: it reads the memory index under its own reader-writer lock
// ("PackSet index lock", held only for one lookup or one change of the
// index, never while another lock is taken), and the Depot and the
// encryptor, which allow concurrent calls. The loader's delegate answer
// runs on the loader's threads while the caller waits inside the pack
// set's lock.
//
// What the cache keeps: entries read from a pack's index, or rebuilt from
// pack bytes that have the pack's SHA-1 (which replace all the pack's
// entries). Pack bytes without it are no ground for a rebuild: the read
// fails, and the entries stay as they were (each object read through them
// is still checked).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "repo/PIELoaderDelegate.h"
#include "repo/PackId.h"
#include "repo/PackIndex.h"
#include "repo/PackIndexEntry.h"

class Depot;
class ObjectEncryptor;
class PackBuilder;
class PackSetActivityListener;
class PackSetDB;

class PackSet : public PIELoaderDelegate {
 public:
  // A pack is committed once its builder holds more than this many million
  // bytes.
  static constexpr uint64_t maxPackFileSizeMB = 5;
  // Objects of this size and larger are stored standalone, not packed.
  static constexpr uint64_t maxPackItemSizeBytes = 65536;
  // Attempts of a read that asks for retry.
  static constexpr int kMaxReadAttempts = 10;

  // "PackSetErrorDomain"
  static const char* errorDomain();

  // Looks at the stored bytes read for an object before they are handed
  // out. True when they are the object asked for. False with an error
  // otherwise; `wrongObject` (never null) is set when the bytes are another
  // object or none at all, which the pack set repairs by rebuilding the
  // pack's index and reading again; any other failure ends the read with
  // that error. The bytes are the read's own buffer, which the check may
  // use as it likes (the repository decrypts them in place): a read hands
  // out the buffer as its check left it, and a read that tries again reads
  // the stored bytes anew.
  using ObjectCheck = std::function<bool(Data& storedBytes, bool* wrongObject, Error* error)>;

  // Opens the pack set's cache database under the process's cache folder.
  static std::unique_ptr<PackSet> create(std::shared_ptr<Depot> depot, uint32_t storageType,
                                         const std::string& packSetName,
                                         std::shared_ptr<const ObjectEncryptor> objectEncryptor,
                                         bool cachePackFilesToDisk,
                                         PackSetActivityListener* activityListener, Error* error);
  ~PackSet() override;
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  const std::string& packSetName() const { return packSetName_; }
  uint32_t storageType() const { return storageType_; }

  // Brings the cache up to date first. Not in the set: -2 "object %@ not
  // found in pack set %@".
  std::optional<PackIndexEntry> packIndexEntryForSHA1(const std::string& sha1, Error* error);
  std::optional<bool> containsBlobInCacheForSHA1(const std::string& sha1, Error* error);
  std::optional<uint64_t> sizeOfBlobInCacheForSHA1(const std::string& sha1, Error* error);
  std::optional<PackId> packIdForSHA1(const std::string& sha1, Error* error);

  // The object's stored bytes (still encrypted). With retry up to 10
  // attempts, else 1; a repair (index rebuilt, pack list reloaded) grants
  // the attempt that reads its result. Not in the set: -2 "%@ not found in
  // packset".
  std::optional<Data> dataForSHA1(const std::string& sha1, bool withRetry, Error* error);
  std::optional<Data> dataForSHA1(const std::string& sha1, bool withRetry,
                                  const ObjectCheck& check, Error* error);
  // The same into `storedBytes`, whose earlier contents are replaced and
  // whose memory is reused, for a reader that keeps one buffer for many
  // reads. After a failure it holds nothing of worth.
  bool dataForSHA1(const std::string& sha1, bool withRetry, const ObjectCheck& check, Data& storedBytes,
                   Error* error);

  // The pack's index (rebuilt for storage type 1 when it is missing).
  std::optional<PackIndex> packIndexForPackId(const PackId& packId, Error* error);

  bool loadCache(Error* error);
  // Both may be asked without the pack set's lock (a reader's fast path).
  bool cacheIsLoaded() const { return cacheIsLoaded_.load(std::memory_order_acquire); }
  bool hasPackBuilder() const { return hasPackBuilder_.load(std::memory_order_acquire); }

  // One read of an object that the memory index holds, checked, without any
  // repair, into `storedBytes`: false when the object is not in the memory
  // index or anything went wrong (the caller then makes the full
  // read, with its repairs, under the pack set's lock). Callable without
  // that lock once cacheIsLoaded() has been seen true.
  bool readLoadedObject(const std::string& sha1, const ObjectCheck* check, Data& storedBytes);
  // The pack that holds an object of the memory index, none for any other;
  // callable without the lock as readLoadedObject().
  std::optional<PackId> loadedPackIdForSHA1(const std::string& sha1);
  // Whether the memory index holds the object: none when it cannot tell
  // (not loaded, an archived pack set, or a text that names no object).
  // Callable without the lock as readLoadedObject().
  std::optional<bool> loadedIndexHoldsSHA1(const std::string& sha1);
  // The next lookup loads the cache again.
  void reloadCache();
  // The second look at the target before an object is reported missing:
  // forgets the cached listing of the pack set's folder, lists it again and
  // reads the index of every listed pack afresh, replacing what the cache
  // held for them; a pack whose index was rebuilt in this run keeps its
  // rebuilt entries, which win over what any other index claims. Made once
  // in the life of the pack set, and once more after each rebuild that
  // found the object it was made for missing from the pack (the cache had
  // it there from a wrong index, so it may lie in a pack whose entries that
  // index took over); other calls succeed without a request. The caller
  // then reads the object again.
  bool lookAgainAtTarget(Error* error);
  // Forgets the cached listing of the pack set's folder, then reloadCache().
  bool clearCachedPackIdListInItemsDB(Error* error);

  bool pieLoaderDidLoadPackIndexEntries(const std::vector<PackIndexEntry>& entries,
                                        const PackId& packId, uint64_t index, uint64_t total,
                                        Error* error) override;

  // Writer side.
  bool putData(const Data& data, const std::string& sha1, Error* error);
  bool commit(Error* error);
  bool deleteBlobForSHA1(const std::string& sha1, Error* error);
  bool restorePackForBlobWithSHA1(const std::string& sha1, uint64_t days, int32_t tier,
                                  bool* alreadyRestoredOrRestoring, Error* error);
  bool consolidate(Error* error);

  // How a read that must rebuild the index of an archived pack waits for
  // the pack to become readable: one fetch every `interval` (default 10
  // seconds), for at most `limit` in all (default none: a restore from the
  // archive classes may take two days). The listener is told of the wait
  // (packSetIsWaitingForArchivedPack) before its first pause and several
  // times a second while it lasts, and its answer can end it.
  void setArchivedPackWait(std::chrono::milliseconds interval,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  PackSet(std::shared_ptr<Depot> depot, uint32_t storageType, std::string packSetName,
          std::shared_ptr<const ObjectEncryptor> objectEncryptor, bool cachePackFilesToDisk,
          PackSetActivityListener* activityListener, std::unique_ptr<PackSetDB> packSetDB);

  bool doLoadCache(Error* error);
  // The memory index: read whole from the database, and kept in step with
  // every change this pack set makes to the database.
  bool loadMemoryIndex(Error* error);
  bool storePack(const PackId& packId, const std::vector<PackIndexEntry>& entries, Error* error);
  bool dropPack(const PackId& packId, Error* error);
  std::optional<PackIndexEntry> memoryIndexEntry(const std::string& sha1);
  // One read. `wrongObject` is set when the check found the bytes wrong.
  bool doDataForSHA1(const std::string& sha1, const ObjectCheck* check, bool* wrongObject, Data& storedBytes,
                     Error* error);
  // Rebuilds the index of the pack holding `entry` and stores the rebuilt
  // entries in the cache.
  bool repairIndexForEntry(const PackIndexEntry& entry, Error* error);
  // Waits until an archived pack, whose restore was requested at
  // `requested`, can be downloaded.
  bool waitForArchivedPack(const PackId& packId, const Date& requested, Error* error);
  Error abortError() const;
  void makePackBuilder();

  const std::shared_ptr<Depot> depot_;
  const uint32_t storageType_;
  const std::string packSetName_;
  const std::shared_ptr<const ObjectEncryptor> objectEncryptor_;
  const bool cachePackFilesToDisk_;
  PackSetActivityListener* const activityListener_;
  std::atomic<bool> cacheIsLoaded_{false};
  Data packBuilderBuffer_;
  std::unique_ptr<PackBuilder> packBuilder_;
  std::atomic<bool> hasPackBuilder_{false};  // packBuilder_ is set
  const std::unique_ptr<PackSetDB> packSetDB_;
  // Object SHA-1 bytes to the object's place; pack numbers index
  // memoryPacks_.
  struct ObjectSHA1 {
    uint8_t bytes[20];
    bool operator==(const ObjectSHA1& other) const;
  };
  struct ObjectSHA1Hash {
    size_t operator()(const ObjectSHA1& sha1) const;
  };
  struct ObjectPlace {
    uint32_t pack;
    uint64_t offset;
    uint64_t length;
  };
  static bool parseSHA1(const std::string& text, ObjectSHA1* sha1);
  std::shared_mutex indexLock_;  // "PackSet index lock"
  std::unordered_map<ObjectSHA1, ObjectPlace, ObjectSHA1Hash> memoryIndex_;
  std::vector<PackId> memoryPacks_;
  std::unordered_map<PackId, uint32_t, PackIdHash> memoryPackNumbers_;
  bool memoryIndexLoaded_ = false;
  // The entries of the packs whose index this pack set rebuilt from their
  // verified bytes in this run; whether the second look has been made, and
  // whether a rebuild has since dropped an object from the cache.
  std::unordered_map<PackId, std::vector<PackIndexEntry>, PackIdHash> rebuiltEntries_;
  bool lookedAgain_ = false;
  bool rebuildDroppedObjects_ = false;
  bool reloadEveryIndex_ = false;  // set while the second look loads
  std::chrono::milliseconds archiveWaitInterval_{10000};
  std::optional<std::chrono::milliseconds> archiveWaitLimit_;
  // When this pack set first asked for each archived pack's restore.
  std::unordered_map<PackId, Date, PackIdHash> restoreRequested_;
};

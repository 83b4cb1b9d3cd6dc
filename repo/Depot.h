#pragma once
// Where the backup data of one computer lies at one storage target and in
// the local cache, and the transfers of it: the head file and reflog of each
// backup set, the pack files and pack index files of the pack sets, the
// standalone objects (also at the older places earlier versions of the
// product used), the local copies of packs, and the reference marks used to
// find unreferenced objects. The storage's and the services' failures become
// a small set of errors in "DepotErrorDomain": -2 not found, -24 not
// downloadable (archived, not yet restored), -29 a pack entry whose offset
// does not lead to an object record, -42 a pack gone while its index is
// rebuilt, -1 for everything else this class refuses.
//
// Layout at the target (<P> the endpoint's path, "" for "/"; <C> the
// computer UUID; <B> a backup-set UUID; <G> "glacier/" for storage type 3):
//   head file       <P>/<C>/bucketdata/<B>/refs/heads/master
//   reflog          <P>/<C>/bucketdata/<B>/refs/logs/master/<entry id>
//   pack set        <P>/<G><C>/packsets/<pack-set name>/<pack SHA-1>.pack
//   pack indexes    <P>/<C>/packsets/<pack-set name>/<pack SHA-1>.index and
//                   .index2 (a rebuilt index), for every storage type
//   objects         <P>/<C>/objects, <P>/<C>/objects2, <P>/glacier/<C>/objects
// Local cache: <cache folder>/<target UUID>[/glacier]/<C>/packsets/<pack-set
// name>/<first 2 of the pack SHA-1>/<other 38>.<suffix>; nothing is evicted
// and a cached copy, once written, is trusted as far as its bytes go (what
// is read from it is checked against the object's id by the pack set's
// caller).
//
// Names from outside (the computer, target and backup-set UUIDs, SHA-1
// texts, pack ids from the shared pack-set cache, reflog entry ids from a
// listing) are checked against their exact syntax before they become path
// parts; a bad one fails with -1. Pack files at the target whose names are
// not 40 lowercase hex characters followed by ".pack" are skipped with a
// warning. Storage type 2 (vault archives) has no place here: every pack
// path, and the primary object path of the S3-like and service-account
// targets, is refused for it with -1 "storage type %d has no place at the
// target".
//
// Ownership: owns its target and its TargetConnection; the
// TargetConnectionDelegate is not owned and must outlive the depot (it is
// passed to every remote call unless stated otherwise).
//
// Thread-safety: the restore workers share one Depot. It keeps no per-call
// state and every remote call goes through the calling thread's own remote
// file system (TargetConnection). The set of packs already posted for
// restore and the listed pack sizes have a lock each. Cached files are
// replaced atomically, so a reader sees a whole old or a whole new file.
//
// What a target sends is bounded by what the read expects: a pack by the
// size its pack set's listing gave (never above what a pack of its pack
// set may hold, ObjectLimits), a whole standalone object by the most its
// reader knows it may have, a range by its length.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class DataTransferDelegate;
class DeleteDelegate;
class ObjectEncryptor;
class ReflogEntry;
class Target;
class TargetConnection;

class Depot {
 public:
  // "DepotErrorDomain"
  static const char* errorDomain();

  // Keeps the target and the computer UUID and makes the target's
  // connection (no request is made). Null with -1 when the computer or the
  // target UUID is not a UUID.
  static std::shared_ptr<Depot> create(std::shared_ptr<Target> target,
                                       const std::string& computerUUID,
                                       TargetConnectionDelegate* targetConnectionDelegate,
                                       Error* error);
  ~Depot();
  Depot(const Depot&) = delete;
  Depot& operator=(const Depot&) = delete;

  const std::string& targetUUID() const;
  const std::string& computerUUID() const { return computerUUID_; }
  TargetConnectionDelegate* targetConnectionDelegate() const { return targetConnectionDelegate_; }
  TargetConnection& targetConnection() const { return *targetConnection_; }
  const std::shared_ptr<Target>& target() const { return target_; }
  // The endpoint's path without a trailing "/", or "" for a root endpoint.
  std::string pathPrefix() const;

  // ---- Head and reflog of a backup set ----

  std::optional<std::string> masterPathForBucketUUID(const std::string& bucketUUID,
                                                     Error* error) const;
  // The head commit's key: storage type 1, compression 0, stretched when the
  // 41st character of the file is "Y". A missing file (also after the cached
  // listings of the computer folder are dropped and it is read once more)
  // is -2 "head blob key not found for bucket %@".
  std::optional<BlobKey> headBlobKeyForBucketUUID(const std::string& bucketUUID, Error* error);
  bool setHeadBlobKey(const BlobKey& blobKey, const std::string& bucketUUID, Error* error);
  // An absent head is success.
  bool deleteHeadBlobKeyForBucketUUID(const std::string& bucketUUID, Error* error);
  // The entry names in the reflog folder, in no fixed order.
  std::optional<std::vector<std::string>> reflogEntryIdsForBucketUUID(
      const std::string& bucketUUID, Error* error);
  std::shared_ptr<ReflogEntry> reflogEntryWithId(const std::string& entryId,
                                                 const std::string& bucketUUID, Error* error);
  // Writes the bytes as a new entry named by the seconds since 2001 ("%0.0f").
  bool putReflogItem(const Data& item, const std::string& bucketUUID, Error* error);

  // ---- Standalone objects ----

  // The primary place of an object (by target type).
  std::optional<std::string> objectPathForSHA1(const std::string& sha1, uint32_t storageType,
                                               Error* error) const;
  // The primary place, then the older places an object may be, without
  // repeats. Reads, checksums, deletions and reference marks ask for every
  // possible place; the existence check does not.
  std::optional<std::vector<std::string>> pathsToTryForSHA1(const std::string& sha1,
                                                            uint32_t storageType,
                                                            bool checkEveryPossiblePath,
                                                            Error* error) const;
  std::string legacy1SFTPObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy2SFTPObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy1DropboxObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy2DropboxObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy3DropboxObjectPathForSHA1(const std::string& sha1) const;
  std::string legacyAmazonDriveObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy1GoogleDriveObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy1OneDriveObjectPathForSHA1(const std::string& sha1) const;
  std::string legacy2OneDriveObjectPathForSHA1(const std::string& sha1) const;

  // Whether the object exists at one of its places (storage type 2: true at
  // once; an unknown type: false, logged). With `dataSize`, its size.
  std::optional<bool> containsObjectInCacheForSHA1(const std::string& sha1, uint32_t storageType,
                                                   Error* error);
  std::optional<bool> containsObjectInCacheForSHA1(const std::string& sha1, uint32_t storageType,
                                                   uint64_t* dataSize, Error* error);
  // The size, 0 when the object is absent.
  std::optional<uint64_t> sizeOfObjectInCacheForSHA1(const std::string& sha1,
                                                     uint32_t storageType, Error* error);
  // The stored bytes, from the first place that has them. Not found: -2
  // "object not found at target for SHA1 %@"; archived: -24 "S3 object %@
  // not downloadable"; any other failure stops at that place, unchanged.
  std::optional<Data> dataForSHA1(const std::string& sha1, uint32_t storageType, Error* error);
  std::optional<Data> dataForSHA1(const std::string& sha1, uint32_t storageType,
                                  bool refreshCache, Error* error);
  // The same into `into`, whose memory the caller may keep from read to
  // read (a restore worker's buffer for stored bytes).
  bool dataForSHA1(const std::string& sha1, uint32_t storageType, Data& into, Error* error);
  // The same for a reader that knows the object to have no more than
  // `maxLength` stored bytes (ObjectLimits::standaloneObjectBound): an
  // answer beyond that fails at once. The reads above take
  // ObjectLimits::kMaxStandaloneObjectLength, the most any standalone object
  // may have.
  bool dataForSHA1(const std::string& sha1, uint32_t storageType, uint64_t maxLength, Data& into, Error* error);
  std::optional<Data> dataWithRange(const ByteRange& range, const std::string& sha1,
                                    uint32_t storageType, Error* error);
  // With refreshCache (storage type 1 or 3), the cached listings of the
  // object folders are forgotten first.
  std::optional<Data> dataWithRange(const ByteRange& range, const std::string& sha1,
                                    uint32_t storageType, bool refreshCache, Error* error);
  std::optional<std::string> checksumOfObjectWithSHA1(const std::string& sha1,
                                                      uint32_t storageType, Error* error);
  bool putData(const Data& data, const std::string& sha1, uint32_t storageType, Error* error);
  bool putData(const Data& data, const std::string& sha1, uint32_t storageType,
               DataTransferDelegate* dataTransferDelegate, Error* error);
  bool deleteDataForSHA1(const std::string& sha1, uint32_t storageType, Error* error);
  bool restoreObjectForSHA1(const std::string& sha1, uint64_t days, int32_t tier,
                            uint32_t storageType, bool* alreadyRestoredOrRestoring, Error* error);
  bool setReferenceCountForSHA1(const std::string& sha1, uint32_t storageType, Error* error);
  bool clearReferenceCounts(Error* error);
  std::optional<uint64_t> referencedStandardObjectsTotalSize(Error* error);
  std::optional<uint64_t> referencedS3GlacierObjectsTotalSize(Error* error);
  std::vector<std::string> objectsDirectories() const;
  bool ensureCacheIsLoadedForObjectsDirectories(Error* error);
  bool ensureCacheIsLoadedForDirectory(const std::string& directory, Error* error);
  bool deleteUnreferencedObjectsWithDelegate(DeleteDelegate* deleteDelegate, Error* error);

  // ---- Packs ----

  std::optional<std::string> packSetDirForPackSetName(const std::string& packSetName,
                                                      uint32_t storageType, Error* error) const;
  std::optional<std::string> s3PathForPackId(const PackId& packId, const std::string& suffix,
                                             uint32_t storageType, Error* error) const;
  std::optional<std::string> cachePathForPackId(const PackId& packId, const std::string& suffix,
                                                uint32_t storageType, Error* error) const;
  // The packs named by the files of the pack-set folder (cached listing
  // allowed). The sizes the listing gives are kept: each bounds the later
  // downloads of its pack.
  std::optional<std::unordered_set<PackId, PackIdHash>> packIdsForPackSet(
      const std::string& packSetName, uint32_t storageType, Error* error);
  // Forgets the cached listing of the pack-set folder and those below it.
  bool clearCachedPackIdsForPackSet(const std::string& packSetName, uint32_t storageType,
                                    Error* error);
  // True when the pack's "index" was modified more than 3600 seconds after
  // the pack file; false when either is absent.
  std::optional<bool> packIsSuspicious(const PackId& packId, uint32_t storageType, Error* error);
  // "index2" if it exists, else "index"; neither: -2 "index for pack %@/%@
  // not found at destination".
  std::optional<Data> indexDataForPackId(const PackId& packId, Error* error);
  bool putIndexData(const Data& indexData, const PackId& packId, Error* error);
  // Deletes "index" then "index2"; stops at the first failure.
  bool deleteIndex(const PackId& packId, Error* error);
  // Rebuilds the pack's index from the pack itself, deletes an old "index"
  // and stores the result as "index2". The rebuilt bytes are returned even
  // when the old index cannot be deleted or the new one cannot be stored (a
  // read-only target): both are only logged, and the caller uses the bytes
  // at once. A pack that is gone: -42 "cache invalid for pack %@".
  std::optional<Data> recreateIndexForPack(const PackId& packId, uint32_t storageType,
                                           const ObjectEncryptor& objectEncryptor, Error* error);
  // The whole pack file: the cached copy if there is one, else downloaded
  // (and kept in the cache when asked; a failed cache write is only logged).
  std::optional<Data> packDataForPackId(const PackId& packId, uint32_t storageType,
                                        bool saveToLocalCache, Error* error);
  // One object's stored bytes at the entry's offset, from the cached pack or
  // else the pack fetched whole and kept in the cache. A pack that is gone:
  // -2; an offset that leads to no record: -29.
  std::optional<Data> dataForPackIndexEntry(const PackIndexEntry& entry, uint32_t storageType,
                                            Error* error);
  // The same into `into`, whose earlier contents are replaced and whose
  // memory is reused: a reader that keeps one buffer allocates nothing once
  // it is large enough. After a failure `into` holds nothing of worth.
  bool dataForPackIndexEntry(const PackIndexEntry& entry, uint32_t storageType, Data& into, Error* error);
  // Fetches the pack into the local pack cache ahead of the reads of its
  // records, unless it is cached or being fetched already (both success).
  // The bytes are not kept in memory once the cache file is written.
  bool fetchPackIntoCache(const PackId& packId, uint32_t storageType, Error* error);
  bool putPackData(const Data& packData, const PackId& packId, uint32_t storageType,
                   bool saveToCache, Error* error);
  bool deletePack(const PackId& packId, uint32_t storageType, Error* error);
  // One restore request per pack during this object's life.
  bool restorePackWithId(const PackId& packId, uint64_t days, int32_t tier, uint32_t storageType,
                         bool* alreadyRestoredOrRestoring, Error* error);

  std::optional<Data> dataForPackId(const PackId& packId, const std::string& suffix,
                                    uint32_t storageType, bool saveToLocalCache, Error* error);
  bool putData(const Data& data, const PackId& packId, const std::string& suffix,
               uint32_t storageType, bool saveToCache, Error* error);
  bool deleteDataForPackId(const PackId& packId, const std::string& suffix, uint32_t storageType,
                           Error* error);
  std::optional<Data> cachedPackDataForPackIndexEntry(const PackIndexEntry& entry,
                                                      uint32_t storageType, Error* error);
  bool cachedPackDataForPackIndexEntry(const PackIndexEntry& entry, uint32_t storageType, Data& into,
                                       Error* error);
  // One object record: two strings (ignored), a UInt64 length and the bytes.
  // Bytes that are not a record (an absurd string length) give -29.
  static std::optional<Data> packDataFromBufferedInputStream(BufferedInputStream& bis,
                                                             Error* error);
  // The same into `into` (replaced, its memory reused).
  static bool packDataFromBufferedInputStream(BufferedInputStream& bis, Data& into, Error* error);

  // ---- Cache control ----

  bool clearBucketDataItemsDBCacheForBucketUUID(const std::string& bucketUUID, Error* error);
  bool clearItemsDBCache(Error* error);
  bool deleteCachedPackFilesAndPackSetDatabases(Error* error);
  bool deleteCachedBlobsPacks(Error* error);

 private:
  // `maxLength` bounds a whole object's read.
  bool dataWithRangeInto(const ByteRange& range, const std::string& sha1, uint32_t storageType, bool refreshCache,
                         uint64_t maxLength, Data& into, Error* error);
  // The most bytes a download of the pack may have: the size its pack
  // set's listing gave, and never more than a pack of its pack set may
  // hold (the only bound where the listing gave no size).
  uint64_t packReadBound(const PackId& packId);
  Depot(std::shared_ptr<Target> target, std::unique_ptr<TargetConnection> connection,
        std::string computerUUID, TargetConnectionDelegate* delegate);

  std::optional<std::string> bucketDataPath(const std::string& bucketUUID, Error* error) const;
  std::optional<std::string> glacierPart(uint32_t storageType, Error* error) const;
  // Turns a failed object read into the Depot's errors.
  Error mappedObjectError(const Error& error, const std::string& sha1) const;
  std::string localPackSetsFolder(bool glacier) const;

  // Cached pack files held open, so that a record costs a stat of the path
  // and a pread or two instead of an open, a seek, reads and a close: a few
  // at a time, the least recently used closed first. A held file is used
  // only while the path still leads to it (same device and inode), so a
  // cached pack that anyone removes or replaces is seen at once, as by an
  // open of the path.
  struct OpenPackFile;
  std::shared_ptr<OpenPackFile> openPackFile(const std::string& path, int* err);
  void forgetOpenPackFile(const std::string& path);
  void forgetOpenPackFileLocked(const std::string& path);
  static constexpr size_t kMaxOpenPackFiles = 32;
  std::mutex openPacksLock_;  // "Depot open packs lock": guards openPacks_
  std::vector<std::pair<std::string, std::shared_ptr<OpenPackFile>>> openPacks_;  // most recent last
  // Whole-pack downloads for records and ahead of them, one at a time per
  // pack: a reader that needs a pack being fetched waits for that fetch
  // alone (readers of other packs go on) and takes its records from the
  // fetched bytes, also while the fetcher writes them to the cache file. A
  // fetch leaves the table once its cache file is written (or skipped), so
  // a pack's bytes are held only while its fetch runs and its readers use
  // them.
  struct PackFetch;
  enum class FetchOutcome { kFetched, kCached, kFailed, kBusy };
  // Waits for a fetch of the pack in progress, or fetches it; `bytes` gets
  // the pack's bytes (kFetched), or the cache file is there (kCached).
  // With `waitForOthers` false a fetch in progress is left alone (kBusy);
  // with `cachedCopyFailed` a cache file there does not count (the caller
  // could not read its record from it). `description` names what the
  // bytes are for in the error of an empty pack.
  FetchOutcome fetchPack(const PackId& packId, uint32_t storageType, bool waitForOthers, bool cachedCopyFailed,
                         const std::string& description, std::shared_ptr<const Data>* bytes, Error* error);
  std::mutex packFetchesLock_;  // "Depot pack fetches lock": guards packFetches_ and each PackFetch
  std::condition_variable packFetchDone_;
  std::unordered_map<PackId, std::shared_ptr<PackFetch>, PackIdHash> packFetches_;
  // Keeps a downloaded pack in the local cache unless its bytes do not
  // have its SHA-1 (objects are still read from it, each checked against its
  // own id). Failures are logged. Without `sync` the copy goes in place
  // unsynced.
  void saveFetchedData(const Data& data, const PackId& packId, const std::string& suffix,
                       const std::string& cachePath, bool sync = true);
  // One record of the pack bytes at the entry's offset (-29 when the bytes
  // there are not one).
  bool recordFromPackData(const PackIndexEntry& entry, const Data& packData, Data& into, Error* error);

  const std::shared_ptr<Target> target_;
  const std::unique_ptr<TargetConnection> targetConnection_;
  const std::string computerUUID_;
  // The process's cache folder (UserLibrary::kivCachePath), resolved once:
  // the home folder does not change while a Depot lives, and every record
  // read from a cached pack names a file below it.
  const std::string cacheFolder_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::mutex listedPackSizesLock_;  // "Depot listed pack sizes lock": guards listedPackSizes_
  // The size each pack had in the latest listing of its pack set that gave
  // one.
  std::unordered_map<PackId, uint64_t, PackIdHash> listedPackSizes_;
  std::mutex restoreLock_;  // guards packIdsAlreadyPostedForRestore_
  std::unordered_set<PackId, PackIdHash> packIdsAlreadyPostedForRestore_;
};

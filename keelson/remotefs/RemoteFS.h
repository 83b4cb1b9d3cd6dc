#pragma once
// A path-based file system over one storage target's adapter (ItemFS).
// Absolute paths ("/" is the root; no trailing "/") are resolved to Item
// entries through the target's listing cache (ItemsDB, keyed by the target
// UUID); reads, atomic writes, folder creation, removal, moves and the
// reference marks used to find unreferenced files are carried out on the
// adapter and mirrored in the cache. Nothing is retried here: the adapter
// asks the TargetConnectionDelegate before its own retries.
//
// Locking: every step that reads or writes the cache runs inside the lock
// file "<cache folder>/<cacheUUID>/remotefs.lock", opened anew for each
// call, so it excludes the other processes that share the cache folder and
// the other threads of this process alike. Transfers (reads, and the write
// of a file's contents) run outside it. Inside the lock only the locked*
// twins run; they never take the lock again. Lock order: "remotefs.lock"
// before the listing cache's locks.
//
// Errors: "RemoteFSErrorDomain" -2 "%@ not found" (the folder was listed
// and holds no such entry), -1 "failed to add %@ to the cache of %@: item id
// may not be nil" (an id-based adapter returned an entry without an id), -1
// for a cache UUID that is not a UUID (it names a folder); the adapter's,
// the listing cache's and the lock file's errors are passed on unchanged.
// Code -2 always means "no such entry"; removal treats it as success.
//
// Ownership and threads: owns its adapter. One RemoteFS serves one thread,
// except that the workers of the unreferenced-file deleter call
// removeItemAtPath() from several threads at once, which the lock file
// serialises. Delegates are not owned and must outlive each call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/itemfs/ItemFS.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/remotefs/DeleteDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate;
class ItemsDB;

class RemoteFS {
 public:
  static constexpr const char* kErrorDomain = "RemoteFSErrorDomain";
  static std::string remoteFSErrorDomain() { return kErrorDomain; }
  static constexpr const char* kLockFileName = "remotefs.lock";

  // Keeps the adapter and the target UUID; the lock file is
  // <UserLibrary::kivCachePath()>/<cacheUUID>/remotefs.lock and the cache
  // the process-wide ItemsDB. Touches neither the disk nor the storage.
  RemoteFS(std::unique_ptr<ItemFS> itemFS, std::string cacheUUID);
  // The same over another listing-cache registry and cache folder (tests
  // and tools); `itemsDB` must outlive this object.
  RemoteFS(std::unique_ptr<ItemFS> itemFS, std::string cacheUUID, ItemsDB& itemsDB,
           const std::string& cachePath);
  RemoteFS(const RemoteFS&) = delete;
  RemoteFS& operator=(const RemoteFS&) = delete;

  const std::string& lockFilePath() const { return lockFilePath_; }
  const std::string& cacheUUID() const { return cacheUUID_; }
  ItemFS& itemFS() const { return *itemFS_; }

  // The entry at the path; "/" is the adapter's root entry (never cached).
  std::optional<Item> itemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                 Error* error);
  // The folder's entries by name, the cached listing preferred.
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& path,
                                                    TargetConnectionDelegate* tcd, Error* error);
  // With useCachedData false the storage is always listed and the cache
  // refreshed.
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& path, bool useCachedData,
                                                    TargetConnectionDelegate* tcd, Error* error);
  // The whole file.
  std::optional<Data> contentsOfFileAtPath(const std::string& path, DataTransferDelegate* dtd,
                                           TargetConnectionDelegate* tcd, Error* error);
  // Exactly the bytes of the range. Nothing is cached; the lock is taken
  // only to resolve the file's Item for id-based adapters.
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& path,
                                      DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                      Error* error);
  // The same into `into` (ItemFS::contentsOfRangeInto).
  bool contentsOfRangeInto(const ByteRange& range, const std::string& path, Data& into, DataTransferDelegate* dtd,
                           TargetConnectionDelegate* tcd, Error* error);
  // Writes the file so that readers see the old or the new contents, after
  // creating its folder if missing; the new entry goes into the folder's
  // cached listing when that is cached. A failed cache update fails the
  // call although the file was written.
  std::optional<Item> createFileAtomicallyWithData(const Data& data, const std::string& path,
                                                   DataTransferDelegate* dtd,
                                                   TargetConnectionDelegate* tcd, Error* error);
  // Creates the folder (for id-based adapters and those that need a parent
  // Item, missing parents first); no check for an existing folder is made.
  // Folders that a path-based adapter makes above it on its own are added
  // to the cached listings that lack them.
  std::optional<Item> createDirectoryAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                            Error* error);
  // Removes the entry, a folder with everything below it; an absent entry
  // is success without a request, and so is a file the adapter reports
  // gone (-2). At an adapter that cannot remove folders at once, subfolders
  // go first, then the folder's files through an ItemFSFileDeleter (single
  // failures only logged), then the folder itself; entries whose names could
  // lead elsewhere ("", ".", "..", a "/") are left alone.
  bool removeItemAtPath(const std::string& path, TargetConnectionDelegate* tcd, Error* error);
  // Moves the entry to `toPath`, creating the destination folder if
  // missing; the entry is renamed and dated now in the cache. When only one
  // of the two folders' listings is cached, that side alone is updated, so
  // the cache never shows the entry at its old path.
  bool moveItemAtPath(const std::string& fromPath, const std::string& toPath,
                      TargetConnectionDelegate* tcd, Error* error);
  // Forgets the cached listings of the folder and everything below it.
  bool clearCacheForPath(const std::string& path, Error* error);
  // Deletes the target's whole listing database.
  bool clearCache(Error* error);

  // Reference marks (used by the backup side to find unreferenced files).
  bool clearReferenceCounts(Error* error);
  // Marks the file, listing its folder first if that is not cached; a path
  // without a cached entry succeeds and marks nothing.
  bool setReferenceCountOfFileAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                     Error* error);
  // Sum of the sizes of marked files in and below the folder, from the
  // cache only.
  std::optional<uint64_t> totalSizeOfReferencedFilesInDirectory(const std::string& path,
                                                                Error* error);
  // Deletes every unmarked cached file in and below the folders on 5
  // threads (RemoteFSFileDeleter). Fails when the paths cannot be collected
  // or `deleteDelegate` refuses to start; single failed deletions are only
  // logged.
  bool deleteUnreferencedFilesInDirectories(const std::vector<std::string>& directories,
                                            DeleteDelegate* deleteDelegate,
                                            TargetConnectionDelegate* tcd, Error* error);

  // The adapter's answers, passed through unchanged, without the lock.
  std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                             TargetConnectionDelegate* tcd, Error* error);
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error);
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error);
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);

  // Path texts: the folder of a path ("/" for "/x" and for "/"), its last
  // component, and a folder joined with a name.
  static std::string parentPathOf(const std::string& path);
  static std::string lastPathComponentOf(const std::string& path);
  static std::string pathByAppending(const std::string& directory, const std::string& name);

 private:
  // Runs `work` inside the lock file; false with the lock's error when the
  // lock cannot be taken or released, else `work`'s result and error.
  bool withLock(const std::function<bool(Error*)>& work, Error* error);
  // The parent Item matters for folder creation.
  bool createsDirectoriesUnderParentItem() const;

  std::optional<Item> lockedItemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                       Error* error);
  std::optional<ItemsByName> lockedItemsByNameInDirectory(const std::string& path,
                                                          bool useCachedData,
                                                          TargetConnectionDelegate* tcd,
                                                          Error* error);
  std::optional<ItemsByName> lockedActualItemsByNameInDirectory(const std::string& path,
                                                                TargetConnectionDelegate* tcd,
                                                                Error* error);
  std::optional<Item> lockedCreateDirectoryAtPath(const std::string& path,
                                                  TargetConnectionDelegate* tcd, Error* error);
  bool lockedRemoveItemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                              Error* error);
  bool lockedRemoveItem(const Item& item, const std::string& path, TargetConnectionDelegate* tcd,
                        Error* error);
  bool lockedMoveItemAtPath(const std::string& fromPath, const std::string& toPath,
                            TargetConnectionDelegate* tcd, Error* error);
  bool lockedSetReferenceCountOfFileAtPath(const std::string& path,
                                           TargetConnectionDelegate* tcd, Error* error);
  std::optional<std::vector<std::string>> lockedPathsOfUnreferencedFilesInDirectories(
      const std::vector<std::string>& directories, Error* error);

  // Cache steps that check the entry's id first (id-based adapters).
  bool checkItemId(const Item& item, const std::string& directory, Error* error) const;
  bool lockedAddItemToCache(const Item& item, const std::string& directory,
                            std::optional<Item>* previouslyExistingItem, Error* error);
  // After a path-based adapter created a folder in `directory`: adds
  // `directory` and the folders above it to their parents' cached listings
  // where those are cached and lack them. Best effort (logged).
  void lockedAddCreatedAncestorsToCache(const std::string& directory);
  // -31 (the folder's listing is not cached) counts as success.
  bool lockedAddOrReplaceItemInCache(const Item& item, const std::string& directory,
                                     Error* error);

  const std::unique_ptr<ItemFS> itemFS_;
  const std::string cacheUUID_;
  const std::string lockFilePath_;
  ItemsDB& itemsDB_;
};

#pragma once
// The listing cache of one storage target: the SQLite database
// "<cache folder>/<target UUID>/items.db" holding the folder listings the
// remote file system has fetched (table items, one row per entry, keyed by
// path), which folders are complete (loaded_directories) and the reference
// marks the backup side uses to find unreferenced files. Its schema version
// lives in items_schema; every open brings an older database to version 5.
//
// Sharing: every process of the product that works on the target opens the
// same file. Every operation except the open, cacheIsLoadedForDirectory()
// and databaseFileExists() runs inside the lock file "items.db.lock"
// (FlockFile, opened anew by each call, so it also orders the threads of
// this process); the others rely on SQLite's own locking and the 2-second
// busy retry. Lock order: the caller's "remotefs.lock", then ItemsDB's lock,
// then this lock file, then the database queue.
//
// Safety: the target UUID must have UUID syntax (it names a folder). The
// database is opened without following a link at its path, and its mode
// (0666) and owner (the CacheOwnership ids) are set through a descriptor on
// every open. A file that SQLite finds malformed or not a database at all is
// deleted and recreated once (the cache is derived data); any other failure
// is returned and the file kept.
//
// Errors: "ItemsDBErrorDomain" -31 (kErrorCacheNotLoaded: the folder's
// listing is not cached), -2 (not found), -32 (kErrorItemExists), -1
// (general); "SqliteErrorDomain" with SQLite's result code, the description
// naming the step, SQLite's message and the database path; "UnixErrorDomain"
// for a failed change of owner; the lock file's and the file system's errors
// passed through. A failed multi-statement write is rolled back.
//
// Folder arguments are absolute paths without a trailing "/", the root
// being "/". Not thread-safe by itself: ItemsDB serialises the calls.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/shared/Error.h"
#include "keelson/sqlite/SqliteDatabaseQueue.h"

class TargetItemsDB {
 public:
  // The type of the target with a UUID (TargetType), or nothing when no
  // target file has that UUID; asked once, by the migration from version 4.
  using TargetTypeLookup = std::function<std::optional<int32_t>(const std::string& targetUUID)>;

  static constexpr int64_t kSchemaVersion = 5;

  // Opens (creating if need be) the database of the target under
  // `cachePath`. Not done inside the lock file.
  static std::unique_ptr<TargetItemsDB> open(const std::string& targetUUID,
                                             const std::string& cachePath,
                                             const TargetTypeLookup& targetTypeLookup,
                                             Error* error);
  TargetItemsDB(const TargetItemsDB&) = delete;
  TargetItemsDB& operator=(const TargetItemsDB&) = delete;

  const std::string& targetUUID() const { return targetUUID_; }
  const std::string& dbPath() const { return dbPath_; }
  const std::string& lockFilePath() const { return lockFilePath_; }

  // Whether the file this object opened is still at dbPath (false when it
  // was deleted, or deleted and created anew, by another process).
  bool databaseFileExists() const;

  // The cached entry at `path`; -31 when its folder is not loaded, -2 when
  // the loaded folder has no such entry ("%@ not found").
  std::optional<Item> itemAtPath(const std::string& path, Error* error);
  std::optional<bool> cacheIsLoadedForDirectory(const std::string& directory, Error* error);
  // The folder's cached listing (empty for a cached empty folder); -31 when
  // not loaded.
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& directory, Error* error);
  // Replaces the folder's listing and marks it loaded. Entries that stay
  // keep their reference marks.
  bool setItemsByName(const ItemsByName& itemsByName, const std::string& directory, Error* error);
  // Forgets the listings of the folder and of every folder below it.
  bool clearItemsByNameInDirectory(const std::string& directory, Error* error);
  // Deletes the database file (success when there is none).
  bool destroy(Error* error);
  // Adds one entry to a loaded folder; -32 "item exists" when the name is
  // cached, with the cached entry in `previouslyExistingItem` (may be null)
  // and its description under "previouslyExistingItem" in the error.
  bool addItem(const Item& item, const std::string& directory, std::optional<Item>* previouslyExistingItem,
               Error* error);
  // Writes one entry over any cached one of that name in a loaded folder.
  bool addOrReplaceItem(const Item& item, const std::string& directory, Error* error);
  // Removes one entry of a loaded folder; a name not cached is success.
  bool removeItemWithName(const std::string& name, const std::string& directory, Error* error);
  // Moves an entry: the row named `oldName` leaves `fromDirectory` and `item`
  // (which carries the new name) is inserted into `toDirectory`. Both
  // folders must be loaded.
  bool moveItem(const Item& item, const std::string& oldName, const std::string& fromDirectory,
                const std::string& toDirectory, Error* error);
  // Sets every reference mark to 0.
  bool clearReferenceCounts(Error* error);
  // Marks the row at `path` (a path without a row succeeds).
  bool setReferenceCountOfFileAtPath(const std::string& path, Error* error);
  // Sum of the sizes of marked rows in and below the folder (0 for none).
  std::optional<uint64_t> totalSizeOfReferencedFilesInDirectory(const std::string& directory,
                                                                Error* error);
  // Paths of unmarked file rows in and below the folder.
  std::optional<std::vector<std::string>> pathsOfUnreferencedFilesInDirectory(
      const std::string& directory, Error* error);

 private:
  TargetItemsDB(std::string targetUUID, std::string dbPath,
                std::unique_ptr<SqliteDatabaseQueue> queue, dev_t dev, ino_t ino);
  static std::unique_ptr<SqliteDatabaseQueue> initDB(const std::string& targetUUID,
                                                     const std::string& dbPath,
                                                     const TargetTypeLookup& targetTypeLookup,
                                                     Error* error);
  // Runs `work` inside the lock file.
  bool locked(const std::function<bool(Error*)>& work, Error* error);

  const std::string targetUUID_;
  const std::string dbPath_;
  const std::string lockFilePath_;
  const std::unique_ptr<SqliteDatabaseQueue> queue_;
  // The identity of the file that was opened.
  const dev_t dev_;
  const ino_t ino_;
};

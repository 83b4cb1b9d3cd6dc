#pragma once
// The process-wide registry of listing caches: maps a target UUID to the open
// TargetItemsDB of that target and forwards every call to it under one lock
// ("ItemsDB lock"), so a process runs one listing-cache call at a time over
// all targets. A database enters the registry on its first successful open
// and stays until destroyForTargetUUID() removes it, or until a call finds
// that its file is gone (another process deleted it), when a new one is
// opened in its place.
//
// Every call fails with the open's error when the target's database cannot
// be opened (the next call tries again). See TargetItemsDB for what each
// operation does and how it fails.
//
// Thread-safe. Lock order: the remote file system's "remotefs.lock", then
// this lock, then the database's lock file.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/listingcache/TargetItemsDB.h"
#include "keelson/shared/Error.h"

class ItemsDB {
 public:
  static constexpr const char* kErrorDomain = "ItemsDBErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  // The process-wide instance: databases under UserLibrary::kivCachePath(),
  // target types from TargetFactory::sharedTargetFactory(). Made on first
  // use; lives until exit.
  static ItemsDB& sharedItemsDB();

  // A registry of the databases under `cachePath` (tests and tools).
  ItemsDB(std::string cachePath, TargetItemsDB::TargetTypeLookup targetTypeLookup);
  ItemsDB(const ItemsDB&) = delete;
  ItemsDB& operator=(const ItemsDB&) = delete;

  std::optional<Item> itemAtPath(const std::string& path, const std::string& targetUUID,
                                 Error* error);
  std::optional<bool> cacheIsLoadedForDirectory(const std::string& directory,
                                                const std::string& targetUUID, Error* error);
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& directory,
                                                    const std::string& targetUUID, Error* error);
  bool setItemsByName(const ItemsByName& itemsByName, const std::string& directory,
                      const std::string& targetUUID, Error* error);
  bool clearItemsByNameInDirectory(const std::string& directory, const std::string& targetUUID,
                                   Error* error);
  // Deletes the target's database; its entry leaves the registry whatever
  // the outcome.
  bool destroyForTargetUUID(const std::string& targetUUID, Error* error);
  // -32 leaves the cached entry in `previouslyExistingItem` (may be null).
  bool addItem(const Item& item, const std::string& directory, const std::string& targetUUID,
               std::optional<Item>* previouslyExistingItem, Error* error);
  bool addOrReplaceItem(const Item& item, const std::string& directory,
                        const std::string& targetUUID, Error* error);
  bool removeItemWithName(const std::string& name, const std::string& directory,
                          const std::string& targetUUID, Error* error);
  // `item` carries the new name; `oldName` is the entry's name in
  // `fromDirectory`.
  bool moveItem(const Item& item, const std::string& oldName, const std::string& fromDirectory,
                const std::string& toDirectory, const std::string& targetUUID, Error* error);
  bool clearReferenceCountsForTargetUUID(const std::string& targetUUID, Error* error);
  bool setReferenceCountOfFileAtPath(const std::string& path, const std::string& targetUUID,
                                     Error* error);
  std::optional<uint64_t> totalSizeOfReferencedFilesInDirectory(const std::string& directory,
                                                                const std::string& targetUUID,
                                                                Error* error);
  std::optional<std::vector<std::string>> pathsOfUnreferencedFilesInDirectory(
      const std::string& directory, const std::string& targetUUID, Error* error);

 private:
  // The open database of the target (called with lock_ held).
  TargetItemsDB* targetItemsDBForTargetUUID(const std::string& targetUUID, Error* error);
  // Takes the lock, opens the target's database and runs `call` on it;
  // `failure` when the database cannot be opened.
  template <typename Result, typename Call>
  Result forward(const std::string& targetUUID, Error* error, Result failure, Call&& call);

  const std::string cachePath_;
  const TargetItemsDB::TargetTypeLookup targetTypeLookup_;
  std::mutex lock_;  // "ItemsDB lock"
  std::map<std::string, std::unique_ptr<TargetItemsDB>> targetItemsDBsByUUID_;
};

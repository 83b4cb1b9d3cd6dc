/*
 * Runs each public call in the same way: take lock_, find or open the target's TargetItemsDB, then
 * run one operation on it. Most methods do this through forward(), handing it a lambda and the
 * value to return when the open fails. destroyForTargetUUID() spells the steps out because it must
 * also drop the registry entry before the lock is released. The same error pointer serves the open
 * and the operation.
 */
#include "keelson/listingcache/ItemsDB.h"

#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/TargetFactory.h"

ItemsDB& ItemsDB::sharedItemsDB() {
  // Allocated and never deleted, so no static destructor can take the registry away from a thread
  // still using it at exit. The lambda yields no type when the factory does not have the target;
  // TargetItemsDB asks for the type in one of its schema steps.
  static ItemsDB* shared = new ItemsDB(UserLibrary::kivCachePath(), [](const std::string& uuid) {
    std::optional<int32_t> type;
    if (auto target = TargetFactory::sharedTargetFactory().targetWithUUID(uuid)) {
      type = target->targetType();
    }
    return type;
  });
  return *shared;
}

ItemsDB::ItemsDB(std::string cachePath, TargetItemsDB::TargetTypeLookup targetTypeLookup)
    : cachePath_(std::move(cachePath)), targetTypeLookup_(std::move(targetTypeLookup)) {}

// The returned pointer is owned by the map and stays valid only until the entry is erased, so
// callers use it under the lock they already hold and never keep it.
TargetItemsDB* ItemsDB::targetItemsDBForTargetUUID(const std::string& targetUUID, Error* error) {
  auto it = targetItemsDBsByUUID_.find(targetUUID);
  if (it != targetItemsDBsByUUID_.end()) {
    // An open connection to a deleted or replaced file would go on serving rows other processes no
    // longer see. Such an entry is erased here, which closes over to the open below.
    if (it->second->databaseFileExists()) return it->second.get();
    targetItemsDBsByUUID_.erase(it);
  }
  auto db = TargetItemsDB::open(targetUUID, cachePath_, targetTypeLookup_, error);
  // A failed open leaves no entry behind, so the next call starts afresh.
  if (!db) return nullptr;
  TargetItemsDB* result = db.get();
  targetItemsDBsByUUID_[targetUUID] = std::move(db);
  return result;
}

// Result is named by each caller, because std::nullopt or false alone would not give the return
// type. The lambda runs with lock_ held and must not call back into this object: the mutex is not
// recursive.
template <typename Result, typename Call>
Result ItemsDB::forward(const std::string& targetUUID, Error* error, Result failure, Call&& call) {
  std::lock_guard<std::mutex> guard(lock_);
  TargetItemsDB* db = targetItemsDBForTargetUUID(targetUUID, error);
  if (!db) return failure;
  return call(*db);
}

std::optional<Item> ItemsDB::itemAtPath(const std::string& path, const std::string& targetUUID,
                                        Error* error) {
  return forward<std::optional<Item>>(targetUUID, error, std::nullopt, [&](TargetItemsDB& db) {
    return db.itemAtPath(path, error);
  });
}

std::optional<bool> ItemsDB::cacheIsLoadedForDirectory(const std::string& directory,
                                                       const std::string& targetUUID,
                                                       Error* error) {
  return forward<std::optional<bool>>(targetUUID, error, std::nullopt, [&](TargetItemsDB& db) {
    return db.cacheIsLoadedForDirectory(directory, error);
  });
}

std::optional<ItemsByName> ItemsDB::itemsByNameInDirectory(const std::string& directory,
                                                           const std::string& targetUUID,
                                                           Error* error) {
  return forward<std::optional<ItemsByName>>(
      targetUUID, error, std::nullopt,
      [&](TargetItemsDB& db) { return db.itemsByNameInDirectory(directory, error); });
}

bool ItemsDB::setItemsByName(const ItemsByName& itemsByName, const std::string& directory,
                             const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.setItemsByName(itemsByName, directory, error);
  });
}

bool ItemsDB::clearItemsByNameInDirectory(const std::string& directory,
                                          const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.clearItemsByNameInDirectory(directory, error);
  });
}

bool ItemsDB::destroyForTargetUUID(const std::string& targetUUID, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  // Opens the database when it is not registered yet, so an open that fails makes this call fail
  // too.
  TargetItemsDB* db = targetItemsDBForTargetUUID(targetUUID, error);
  if (!db) return false;
  bool ok = db->destroy(error);
  // Frees the object db points to, so the outcome of destroy() is taken first. Erasing after a
  // failure as well makes the next call open the database again.
  targetItemsDBsByUUID_.erase(targetUUID);
  return ok;
}

bool ItemsDB::addItem(const Item& item, const std::string& directory, const std::string& targetUUID,
                      std::optional<Item>* previouslyExistingItem, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.addItem(item, directory, previouslyExistingItem, error);
  });
}

bool ItemsDB::addOrReplaceItem(const Item& item, const std::string& directory,
                               const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.addOrReplaceItem(item, directory, error);
  });
}

bool ItemsDB::removeItemWithName(const std::string& name, const std::string& directory,
                                 const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.removeItemWithName(name, directory, error);
  });
}

bool ItemsDB::moveItem(const Item& item, const std::string& oldName,
                       const std::string& fromDirectory, const std::string& toDirectory,
                       const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.moveItem(item, oldName, fromDirectory, toDirectory, error);
  });
}

// Starts a marking round: clear the marks, mark each file still in use, then ask for the total
// size or the unreferenced paths. Each call takes the lock separately, so other calls can run
// between these steps.
bool ItemsDB::clearReferenceCountsForTargetUUID(const std::string& targetUUID, Error* error) {
  return forward<bool>(targetUUID, error, false,
                       [&](TargetItemsDB& db) { return db.clearReferenceCounts(error); });
}

bool ItemsDB::setReferenceCountOfFileAtPath(const std::string& path, const std::string& targetUUID,
                                            Error* error) {
  return forward<bool>(targetUUID, error, false, [&](TargetItemsDB& db) {
    return db.setReferenceCountOfFileAtPath(path, error);
  });
}

std::optional<uint64_t> ItemsDB::totalSizeOfReferencedFilesInDirectory(
    const std::string& directory, const std::string& targetUUID, Error* error) {
  return forward<std::optional<uint64_t>>(targetUUID, error, std::nullopt, [&](TargetItemsDB& db) {
    return db.totalSizeOfReferencedFilesInDirectory(directory, error);
  });
}

std::optional<std::vector<std::string>> ItemsDB::pathsOfUnreferencedFilesInDirectory(
    const std::string& directory, const std::string& targetUUID, Error* error) {
  return forward<std::optional<std::vector<std::string>>>(
      targetUUID, error, std::nullopt,
      [&](TargetItemsDB& db) { return db.pathsOfUnreferencedFilesInDirectory(directory, error); });
}

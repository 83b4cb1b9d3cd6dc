/*
 * Carries out file and folder operations by path on a storage adapter and keeps the folder
 * listings it learns in a cache database under one target UUID. Steps that touch the cache run
 * under a file lock: a public method takes it and hands over to a locked twin, and the twins call
 * each other but no public operation. A lookup asks the cache first; when the parent's listing is
 * not loaded it fetches that listing from the adapter, which also fills the cache. A change is
 * made in the storage and mirrored in the cache, in an order that depends on the operation. File
 * transfers and the bulk deletion of unreferenced files run without the lock held around them.
 */
#include "keelson/remotefs/RemoteFS.h"

#include <algorithm>
#include <optional>

#include "keelson/http/HTTPConnection.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/io/FlockFile.h"
#include "keelson/listingcache/ItemsDB.h"
#include "keelson/remotefs/ItemFSFileDeleter.h"
#include "keelson/remotefs/RemoteFSFileDeleter.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

// Callers in this class read this code as plain absence: a removal then counts as done, and a
// creation goes ahead and makes the missing folder. Other failures need a different code, or they
// would be acted on as absence.
Error notFoundError(const std::string& path) {
  return Error::make(RemoteFS::kErrorDomain, kErrorNotFound, "%@ not found", path);
}

// A listing entry's name is used to build the paths of a recursive removal:
// one that could name the folder itself, its parent or a deeper path must
// never be followed.
bool isPlainEntryName(const std::string& name) {
  // An embedded NUL is refused too, because it would end the path early in a call that takes a C
  // string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

RemoteFS::RemoteFS(std::unique_ptr<ItemFS> itemFS, std::string cacheUUID)
    : RemoteFS(std::move(itemFS), std::move(cacheUUID), ItemsDB::sharedItemsDB(),
               UserLibrary::kivCachePath()) {}

// The lock file path is built from the member cacheUUID_, since the parameter has been moved from
// by then. Members are initialised in declaration order, so cacheUUID_ has to stay declared before
// lockFilePath_.
RemoteFS::RemoteFS(std::unique_ptr<ItemFS> itemFS, std::string cacheUUID, ItemsDB& itemsDB,
                   const std::string& cachePath)
    : itemFS_(std::move(itemFS)),
      cacheUUID_(std::move(cacheUUID)),
      lockFilePath_(stringWithFormat("%@/%@/%@", cachePath, cacheUUID_, kLockFileName)),
      itemsDB_(itemsDB) {}

// Works on the text alone: "/a/b" gives "/a", while "/a", "/" and a name without a slash all give
// "/". A trailing slash is not stripped, so "/a/b/" gives "/a/b" and paths should come without
// one.
std::string RemoteFS::parentPathOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RemoteFS::lastPathComponentOf(const std::string& path) {
  // Without this case the root would yield an empty name, as the text after its only slash is
  // empty.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts together what parentPathOf() and lastPathComponentOf() take apart. The root needs its own
// case: joining "/" and "a" with another slash would give "//a", which is a different string from
// the "/a" used elsewhere as the cache path.
std::string RemoteFS::pathByAppending(const std::string& directory, const std::string& name) {
  if (directory == "/" || directory.empty()) return "/" + name;
  return directory + "/" + name;
}

// Runs `work` with the lock file held and returns its verdict. Since the lock is already held,
// `work` has to call locked twins and not the public methods. A failure of the lock itself is
// reported through `error` directly, and a failure of the work through workError, so the caller
// sees the one that applies.
bool RemoteFS::withLock(const std::function<bool(Error*)>& work, Error* error) {
  // The UUID names the folder that holds the lock file.
  if (!UUIDSyntax::isValidUUID(cacheUUID_)) {
    // The constructors have no way to report an error, so a malformed UUID shows up here, at the
    // first operation that needs the lock, before a path made from it is used.
    setError(error, Error::make(kErrorDomain, -1, "invalid target UUID '%@'", cacheUUID_));
    return false;
  }
  FlockFile lockFile(lockFilePath_);
  bool ok = false;
  Error workError;
  if (!lockFile.lockAndExecute([&] { ok = work(&workError); }, error)) return false;
  if (!ok) setError(error, std::move(workError));
  return ok;
}

// True when the adapter needs the parent's item, not just a path, to make a folder.
// lockedCreateDirectoryAtPath() then finds or makes each missing ancestor itself; otherwise it
// passes a null parent and leaves the missing ancestors to the adapter.
bool RemoteFS::createsDirectoriesUnderParentItem() const {
  return itemFS_->usesFolderIds() || itemFS_->needsParentItemToCreateDirectory();
}

// ---------------------------------------------------------------------------
// Public operations: each takes the lock around its locked twin.

std::optional<Item> RemoteFS::itemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                         Error* error) {
  std::optional<Item> result;
  // The lambda stores the item and also tells withLock() whether there was one. If the lock cannot
  // be taken, `result` stays empty and `error` holds the reason. The methods below that return an
  // optional use the same pattern.
  withLock([&](Error* e) { return (result = lockedItemAtPath(path, tcd, e)).has_value(); },
           error);
  return result;
}

std::optional<ItemsByName> RemoteFS::itemsByNameInDirectory(const std::string& path,
                                                            TargetConnectionDelegate* tcd,
                                                            Error* error) {
  return itemsByNameInDirectory(path, true, tcd, error);
}

// With `useCachedData` false the cached listing of this folder is not consulted, but the fresh one
// is still written to the cache. An id-based adapter may still find the folder's own item through
// the cache.
std::optional<ItemsByName> RemoteFS::itemsByNameInDirectory(const std::string& path,
                                                            bool useCachedData,
                                                            TargetConnectionDelegate* tcd,
                                                            Error* error) {
  std::optional<ItemsByName> result;
  withLock(
      [&](Error* e) {
        return (result = lockedItemsByNameInDirectory(path, useCachedData, tcd, e)).has_value();
      },
      error);
  return result;
}

std::optional<Data> RemoteFS::contentsOfFileAtPath(const std::string& path,
                                                   DataTransferDelegate* dtd,
                                                   TargetConnectionDelegate* tcd, Error* error) {
  return contentsOfRange(ByteRange::wholeFile(), path, dtd, tcd, error);
}

std::optional<Data> RemoteFS::contentsOfRange(const ByteRange& range, const std::string& path,
                                              DataTransferDelegate* dtd,
                                              TargetConnectionDelegate* tcd, Error* error) {
  Data data;
  // Whatever a failed read left in `data` is dropped with it; the caller gets a value only after a
  // complete success.
  if (!contentsOfRangeInto(range, path, data, dtd, tcd, error)) return std::nullopt;
  return data;
}

bool RemoteFS::contentsOfRangeInto(const ByteRange& range, const std::string& path, Data& into,
                                   DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Item> fileItem;
  // Only an id-based adapter needs the item, so only then is the lock taken, and it is released
  // again before the transfer starts. A path-based adapter gets a null item, and a missing file is
  // for it to report.
  if (itemFS_->usesFolderIds()) {
    fileItem = itemAtPath(path, tcd, error);
    if (!fileItem) return false;
  }
  if (range.isWholeFile()) {
    VTLogDetail("getting contents of %@:%@", itemFS_->itemFSDescription(), path);
  } else {
    VTLogDetail("getting contents of range (%ld,%ld) of %@:%@", range.location, range.length,
                itemFS_->itemFSDescription(), path);
  }
  // What the read can hold bounds the bodies of its requests: the range's
  // length, or the size the file's listing gives (0: a listing that gives
  // none). Never below the bound of the small answers (a token, a page)
  // that the adapter may need on the way, and never above the bound the
  // caller set for the read (what the file's format allows it): a listing
  // narrows that bound, it does not widen it.
  std::optional<uint64_t> expected;
  if (!range.isWholeFile()) {
    expected = range.length;
  } else if (fileItem && fileItem->fileSize() > 0) {
    expected = fileItem->fileSize();
  }
  // Held in an optional because the scope should exist only when a size is known. It lives until
  // the method returns and so covers the adapter call below. For a whole file of unknown size no
  // scope is made, and a bound set by the caller stays in force.
  std::optional<ResponseBodyLimitScope> bound;
  if (expected) {
    uint64_t limit = std::max(*expected, HTTPConnection::kMaxSmallResponseBodySize);
    // The order matters: the floor is applied first and the caller's bound last, so the caller's
    // bound wins even when it lies below the floor. With a floor of S, a range of 10 bytes gives S
    // and one of S + 10 gives S + 10, but with a caller's bound of S / 2 both give S / 2.
    if (std::optional<uint64_t> outer = ResponseBodyLimitScope::current()) limit = std::min(limit, *outer);
    bound.emplace(limit);
  }
  return itemFS_->contentsOfRangeInto(range, fileItem ? &*fileItem : nullptr, path, into, dtd, tcd, error);
}

// Takes the lock separately for the folder lookup, the file lookup and the cache update, and not
// around the upload, so a long transfer does not block others. What the lookups found may
// therefore have changed by the time the adapter writes.
std::optional<Item> RemoteFS::createFileAtomicallyWithData(const Data& data,
                                                           const std::string& path,
                                                           DataTransferDelegate* dtd,
                                                           TargetConnectionDelegate* tcd,
                                                           Error* error) {
  const std::string directory = parentPathOf(path);
  Error lookupError;
  std::optional<Item> directoryItem = itemAtPath(directory, tcd, &lookupError);
  if (!directoryItem) {
    // Only a definite absence leads to creating the folder. A network or cache failure says
    // nothing about whether it exists, so it goes back to the caller.
    if (lookupError.code() != kErrorNotFound) {
      setError(error, std::move(lookupError));
      return std::nullopt;
    }
    directoryItem = createDirectoryAtPath(directory, tcd, error);
    if (!directoryItem) return std::nullopt;
  }

  Error existingError;
  std::optional<Item> existingItem = itemAtPath(path, tcd, &existingError);
  // A null existing item tells the adapter that the path is free, so a lookup that failed for
  // another reason must not be passed on as one.
  if (!existingItem && existingError.code() != kErrorNotFound) {
    setError(error, std::move(existingError));
    return std::nullopt;
  }

  VTLogDetail("creating file %@:%@", itemFS_->itemFSDescription(), path);
  std::optional<Item> item = itemFS_->createFileWithData(
      data, lastPathComponentOf(path), &*directoryItem, existingItem ? &*existingItem : nullptr,
      path, dtd, tcd, error);
  if (!item) return std::nullopt;

  // The file is already stored here, so an error from this step does not mean that the upload
  // failed. A parent listing that is not cached is no error: the next listing will bring the new
  // file with it.
  if (!withLock([&](Error* e) { return lockedAddOrReplaceItemInCache(*item, directory, e); },
                error)) {
    return std::nullopt;
  }
  return item;
}

std::optional<Item> RemoteFS::createDirectoryAtPath(const std::string& path,
                                                    TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Item> result;
  withLock(
      [&](Error* e) { return (result = lockedCreateDirectoryAtPath(path, tcd, e)).has_value(); },
      error);
  return result;
}

bool RemoteFS::removeItemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                Error* error) {
  return withLock([&](Error* e) { return lockedRemoveItemAtPath(path, tcd, e); }, error);
}

bool RemoteFS::moveItemAtPath(const std::string& fromPath, const std::string& toPath,
                              TargetConnectionDelegate* tcd, Error* error) {
  return withLock([&](Error* e) { return lockedMoveItemAtPath(fromPath, toPath, tcd, e); },
                  error);
}

// Forgets the cached listing of this one folder and leaves the storage untouched; the next lookup
// below it has to list the folder again.
bool RemoteFS::clearCacheForPath(const std::string& path, Error* error) {
  VTLogInfo("clearing cache for %@:%@", itemFS_->itemFSDescription(), path);
  return withLock(
      [&](Error* e) { return itemsDB_.clearItemsByNameInDirectory(path, cacheUUID_, e); }, error);
}

bool RemoteFS::clearCache(Error* error) {
  VTLogInfo("clearing cache for %@", itemFS_->itemFSDescription());
  return withLock([&](Error* e) { return itemsDB_.destroyForTargetUUID(cacheUUID_, e); }, error);
}

// Begins a marking round: the files in use are then marked one by one with
// setReferenceCountOfFileAtPath(), and what stays unmarked is what
// deleteUnreferencedFilesInDirectories() removes.
bool RemoteFS::clearReferenceCounts(Error* error) {
  return withLock(
      [&](Error* e) { return itemsDB_.clearReferenceCountsForTargetUUID(cacheUUID_, e); }, error);
}

bool RemoteFS::setReferenceCountOfFileAtPath(const std::string& path,
                                             TargetConnectionDelegate* tcd, Error* error) {
  return withLock([&](Error* e) { return lockedSetReferenceCountOfFileAtPath(path, tcd, e); },
                  error);
}

// Answered from the cache database alone. Unlike setReferenceCountOfFileAtPath(), it does not
// fetch a listing that is missing.
std::optional<uint64_t> RemoteFS::totalSizeOfReferencedFilesInDirectory(const std::string& path,
                                                                        Error* error) {
  std::optional<uint64_t> result;
  withLock(
      [&](Error* e) {
        return (result = itemsDB_.totalSizeOfReferencedFilesInDirectory(path, cacheUUID_, e))
            .has_value();
      },
      error);
  return result;
}

// Collects the paths under one hold of the lock, lets the delegate agree, then deletes with the
// lock released. Marking has to be finished before this is called, since a file still unmarked
// counts as unreferenced. True means that the workers are done; the outcome of single deletions is
// not part of the result.
bool RemoteFS::deleteUnreferencedFilesInDirectories(const std::vector<std::string>& directories,
                                                    DeleteDelegate* deleteDelegate,
                                                    TargetConnectionDelegate* tcd, Error* error) {
  std::optional<std::vector<std::string>> paths;
  if (!withLock(
          [&](Error* e) {
            return (paths = lockedPathsOfUnreferencedFilesInDirectories(directories, e))
                .has_value();
          },
          error)) {
    return false;
  }
  // Read before `paths` is moved into the deleter. The delegate is given this same number at the
  // start and at the end, so it is the number of paths handed over.
  const uint64_t count = paths->size();
  // Last point at which nothing has been deleted yet; a refusal ends the call with the delegate's
  // own error.
  if (deleteDelegate && !deleteDelegate->willDelete(count, error)) return false;
  VTLogInfo("deleting %ld unreferenced objects", count);
  {
    // The workers call removeItemAtPath(), which takes the lock for each
    // path; the lock is not held here.
    RemoteFSFileDeleter deleter(*this, std::move(*paths), cacheUUID_, deleteDelegate, tcd);
    // The enclosing block ends right after the wait, so the deleter is gone before the delegate is
    // told that deletion has finished.
    deleter.waitForCompletion();
  }
  if (deleteDelegate) deleteDelegate->didFinishDeleting(count);
  VTLogInfo("deleted %ld unreferenced objects", count);
  return true;
}

// This method and the three after it go straight to the adapter. They neither read nor change the
// cache, so they do not take the lock.
std::optional<bool> RemoteFS::isObjectRestoredAtPath(const std::string& path,
                                                     TargetConnectionDelegate* tcd,
                                                     Error* error) {
  return itemFS_->isObjectRestoredAtPath(path, tcd, error);
}

bool RemoteFS::restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                                   bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* tcd, Error* error) {
  VTLogDetail("restoring %@", path);
  return itemFS_->restoreObjectAtPath(path, days, tier, alreadyRestoredOrRestoring, tcd, error);
}

std::optional<uint64_t> RemoteFS::freeBytesAtPath(const std::string& path,
                                                  TargetConnectionDelegate* tcd, Error* error) {
  return itemFS_->freeBytesAtPath(path, tcd, error);
}

bool RemoteFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                             Error* error) {
  return itemFS_->updateFingerprintWithTargetConnectionDelegate(tcd, error);
}

// ---------------------------------------------------------------------------
// Locked twins: called with the lock file held; they never take it again.

std::optional<Item> RemoteFS::lockedItemAtPath(const std::string& path,
                                               TargetConnectionDelegate* tcd, Error* error) {
  // The root has no parent listing in which to look it up, so the adapter describes it. This also
  // ends the recursion of an id-based lookup, which climbs from folder to parent.
  if (path == "/") {
    VTLogDebugObj(this, "returning root item");
    return itemFS_->rootDirectoryItemWithTargetConnectionDelegate(tcd, error);
  }
  const std::string directory = parentPathOf(path);
  Error cacheError;
  std::optional<Item> cached = itemsDB_.itemAtPath(path, cacheUUID_, &cacheError);
  if (cached && itemFS_->usesFolderIds() && !cached->itemId()) {
    // An entry without an id is of no use to an id-based adapter: forget
    // the folder's listing and fetch it again.
    Error clearError;
    if (!itemsDB_.clearItemsByNameInDirectory(directory, cacheUUID_, &clearError)) {
      VTLogError("failed to clear cache for %@: %@", directory, clearError);
    }
    // Looked up again not just for the item but for the error code: the first lookup succeeded and
    // left none. Once the listing is cleared, this one reports that the cache is not loaded, which
    // leads on to the fetch below.
    cached = itemsDB_.itemAtPath(path, cacheUUID_, &cacheError);
  }
  if (cached) return cached;
  // Only a listing that is not loaded sends the lookup on to the storage. Other cache errors are
  // final and reach the caller unchanged.
  if (cacheError.code() != kErrorCacheNotLoaded) {
    setError(error, std::move(cacheError));
    return std::nullopt;
  }

  VTLogDebugObj(this, "cache not loaded; getting items for parent dir of %@", path);
  // With an id-based adapter and an empty cache this climbs to the root. Looking up "/a/b" lists
  // "/a", which needs the id of "/a", which lists "/", which needs the root item from the adapter.
  // Each listing fetched on the way is offered to the cache.
  std::optional<ItemsByName> items = lockedItemsByNameInDirectory(directory, true, tcd, error);
  if (!items) return std::nullopt;
  auto found = items->find(lastPathComponentOf(path));
  if (found == items->end()) {
    VTLogDebugObj(this, "didn't find %@ in parent dir %@", lastPathComponentOf(path), directory);
    setError(error, notFoundError(path));
    return std::nullopt;
  }
  VTLogDebugObj(this, "found actual item at %@", path);
  return found->second;
}

std::optional<ItemsByName> RemoteFS::lockedItemsByNameInDirectory(const std::string& path,
                                                                  bool useCachedData,
                                                                  TargetConnectionDelegate* tcd,
                                                                  Error* error) {
  if (useCachedData) {
    Error cacheError;
    std::optional<ItemsByName> cached =
        itemsDB_.itemsByNameInDirectory(path, cacheUUID_, &cacheError);
    // Tests whether there is a listing, not whether it has entries: an empty cached listing is a
    // full answer and causes no request.
    if (cached) return cached;
    if (cacheError.code() != kErrorCacheNotLoaded) {
      setError(error, std::move(cacheError));
      return std::nullopt;
    }
    VTLogDebugObj(this, "cachedItemsByNameForDirectory returned nil; error=%@", cacheError);
  }
  return lockedActualItemsByNameInDirectory(path, tcd, error);
}

std::optional<ItemsByName> RemoteFS::lockedActualItemsByNameInDirectory(
    const std::string& path, TargetConnectionDelegate* tcd, Error* error) {
  // Doubles as a flag: once it holds a value, even an empty map, the adapter is not asked. That
  // happens when an id-based adapter's folder is not found, as there is no id to list by. A
  // path-based adapter is asked without a lookup and deals with a missing folder itself.
  std::optional<ItemsByName> items;
  std::optional<Item> directoryItem;
  if (itemFS_->usesFolderIds()) {
    Error lookupError;
    directoryItem = lockedItemAtPath(path, tcd, &lookupError);
    if (!directoryItem) {
      VTLogDebugObj(this, "itemAtPath returned nil for directoryItem %@; error=%@", path,
                    lookupError);
      if (lookupError.code() != kErrorNotFound) {
        setError(error, std::move(lookupError));
        return std::nullopt;
      }
      // The folder does not exist: it lists (and is cached) as empty.
      items.emplace();
    }
  }
  if (!items) {
    VTLogDetail("getting items in directory %@:%@", itemFS_->itemFSDescription(), path);
    bool merged = false;
    items = itemFS_->itemsByNameInDirectoryItem(directoryItem ? &*directoryItem : nullptr, path,
                                                tcd, &merged, error);
    if (!items) return std::nullopt;
    // When the adapter merged entries of the same name, the old cached listing is dropped before
    // the new one is stored. Unlike the storing below, a failure here fails the call.
    if (merged && !itemsDB_.clearItemsByNameInDirectory(path, cacheUUID_, error)) {
      return std::nullopt;
    }
  }

  // Storing the listing is best effort. A listing of an id-based adapter
  // with an entry lacking its id is not stored at all, so the folder never
  // counts as cached without that entry.
  Error cacheError;
  bool storable = true;
  for (const auto& entry : *items) {
    if (!checkItemId(entry.second, path, &cacheError)) {
      storable = false;
      break;
    }
  }
  // The short circuit keeps the error from checkItemId() for the log line. The caller gets the
  // full listing either way, including entries without an id.
  if (!storable || !itemsDB_.setItemsByName(*items, path, cacheUUID_, &cacheError)) {
    VTLogError("error caching items for %@: %@", path, cacheError);
  }
  return items;
}

std::optional<Item> RemoteFS::lockedCreateDirectoryAtPath(const std::string& path,
                                                          TargetConnectionDelegate* tcd,
                                                          Error* error) {
  VTLogDetail("creating directory %@", path);
  if (path == "/") {
    // The root always exists.
    return itemFS_->rootDirectoryItemWithTargetConnectionDelegate(tcd, error);
  }
  const std::string directory = parentPathOf(path);
  std::optional<Item> parentItem;
  // Recurses until it meets an ancestor that exists. Creating "/a/b/c" when only the root exists
  // looks for "/a/b", then "/a", then "/", and on the way back makes "/a", "/a/b" and finally
  // "/a/b/c", each under the item of the one before.
  if (createsDirectoriesUnderParentItem()) {
    VTLogDebugObj(this, "attempting to get parent dir item %@", directory);
    Error lookupError;
    parentItem = lockedItemAtPath(directory, tcd, &lookupError);
    if (parentItem) {
      VTLogDebugObj(this, "found parent dir %@", directory);
    } else {
      VTLogDebugObj(this, "itemAtPath for parent dir item %@ returned nil; error=%@", directory,
                    lookupError);
      if (lookupError.code() != kErrorNotFound) {
        setError(error, std::move(lookupError));
        return std::nullopt;
      }
      VTLogDebugObj(this, "attempting to create parent dir %@", directory);
      Error createError;
      parentItem = lockedCreateDirectoryAtPath(directory, tcd, &createError);
      if (!parentItem) {
        VTLogDebugObj(this, "create parent dir %@ failed; error=%@", directory, createError);
        setError(error, std::move(createError));
        return std::nullopt;
      }
    }
  }

  VTLogDetail("creating directory %@:%@", itemFS_->itemFSDescription(), path);
  std::optional<Item> item = itemFS_->createDirectoryWithName(
      lastPathComponentOf(path), parentItem ? &*parentItem : nullptr, path, tcd, error);
  if (!item) return std::nullopt;

  // A null parent item means that the adapter was left to make the missing ancestors, so the cache
  // has not heard of them yet. In the recursive case each call has already entered its own folder.
  if (!parentItem) lockedAddCreatedAncestorsToCache(directory);

  if (itemFS_->enforcesUniqueFilenames()) {
    // Replaces rather than adds, because creating a folder that already exists may succeed and its
    // entry may then be in the cache.
    if (!lockedAddOrReplaceItemInCache(*item, directory, error)) return std::nullopt;
    return item;
  }

  // The storage allows two folders of one name: keep the one already known
  // and delete the one just made.
  std::optional<Item> previouslyExistingItem;
  Error addError;
  // Adding refuses a name that is already in the listing, and that refusal is how a second folder
  // of the same name is noticed. The new folder's item must therefore not be entered with the
  // replacing variant here.
  if (lockedAddItemToCache(*item, directory, &previouslyExistingItem, &addError)) return item;
  if (addError.code() != kErrorItemExists || !previouslyExistingItem) {
    setError(error, std::move(addError));
    return std::nullopt;
  }
  Error removeError;
  // Both folders share one path, so only the id can single out the one just made.
  if (!itemFS_->removeItemById(item->itemId().value_or(""), tcd, &removeError)) {
    VTLogError("failed to delete the duplicate directory %@ we just created: %@", path,
               removeError);
    setError(error, std::move(removeError));
    return std::nullopt;
  }
  // The caller continues with the earlier folder, which is the one the cached listing still names.
  return previouslyExistingItem;
}

bool RemoteFS::lockedRemoveItemAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                      Error* error) {
  VTLogInfo("deleting item %@:%@", itemFS_->itemFSDescription(), path);
  Error lookupError;
  std::optional<Item> item = lockedItemAtPath(path, tcd, &lookupError);
  if (!item) {
    // Something already gone counts as removed, so a removal can be repeated.
    if (lookupError.code() == kErrorNotFound) return true;
    setError(error, std::move(lookupError));
    return false;
  }
  return lockedRemoveItem(*item, path, tcd, error);
}

// Removes the contents first, then the folder, then its entry in the parent's cached listing. For
// "/a" with a file "f" and a subfolder "b" holding "g", it deletes "/a/b/g", removes "/a/b",
// deletes "/a/f" and then removes "/a". A step that returns an error leaves the entry of "/a" in
// the cache, so the call can be made again.
bool RemoteFS::lockedRemoveItem(const Item& item, const std::string& path,
                                TargetConnectionDelegate* tcd, Error* error) {
  const std::string directory = parentPathOf(path);
  if (!item.isDirectory()) {
    VTLogDetail("removing file %@:%@", itemFS_->itemFSDescription(), path);
    Error removeError;
    if (!itemFS_->removeFileItem(item, path, tcd, &removeError) &&
        removeError.code() != kErrorNotFound) {
      setError(error, std::move(removeError));
      return false;
    }
  } else {
    if (itemFS_->canRemoveDirectoriesAtomically()) {
      // Dropped before the folder is removed: if the removal then fails, the cost is one more
      // listing, whereas listing entries kept after a successful removal would name files that are
      // gone.
      if (!itemsDB_.clearItemsByNameInDirectory(path, cacheUUID_, error)) return false;
    } else {
      VTLogDetail("removing objects in directory %@:%@", itemFS_->itemFSDescription(), path);
      std::optional<ItemsByName> items = lockedItemsByNameInDirectory(path, true, tcd, error);
      if (!items) return false;
      ItemFSFileDeleter::ItemsByPath filesByPath;
      for (const auto& [name, child] : *items) {
        if (!isPlainEntryName(name)) {
          VTLogError("not removing entry with unusable name '%@' in %@", name, path);
          continue;
        }
        const std::string childPath = pathByAppending(path, name);
        if (child.isDirectory()) {
          // Subfolders are handled inside the loop, while files are gathered and deleted together
          // after it, whatever the order of the entries.
          if (!lockedRemoveItem(child, childPath, tcd, error)) return false;
        } else {
          filesByPath[childPath] = child;
          if (!itemsDB_.removeItemWithName(name, path, cacheUUID_, error)) return false;
        }
      }
      // Works on the adapter directly. The lock is already held, so workers calling
      // removeItemAtPath(), as the bulk deletion of unreferenced files does, would wait for the
      // lock this thread holds. The cache entries are taken out in the loop above for the same
      // reason.
      ItemFSFileDeleter deleter(*itemFS_, std::move(filesByPath), tcd);
      // The folder itself is removed below, so its files have to be dealt with first.
      deleter.waitForCompletion();
    }

    Error lookupError;
    std::optional<Item> parentItem = lockedItemAtPath(directory, tcd, &lookupError);
    // A parent that is not found cannot hold the folder, so the storage step is skipped and only
    // the cache is brought up to date.
    if (parentItem) {
      VTLogDetail("removing directory %@:%@", itemFS_->itemFSDescription(), path);
      if (!itemFS_->removeDirectoryItem(item, &*parentItem, path, tcd, error)) return false;
    } else if (lookupError.code() != kErrorNotFound) {
      setError(error, std::move(lookupError));
      return false;
    }
  }

  Error cacheError;
  if (!itemsDB_.removeItemWithName(lastPathComponentOf(path), directory, cacheUUID_,
                                   &cacheError) &&
      cacheError.code() != kErrorCacheNotLoaded) {
    setError(error, std::move(cacheError));
    return false;
  }
  return true;
}

bool RemoteFS::lockedMoveItemAtPath(const std::string& fromPath, const std::string& toPath,
                                    TargetConnectionDelegate* tcd, Error* error) {
  VTLogDetail("moving %@:%@ to %@", itemFS_->itemFSDescription(), fromPath, toPath);
  const std::string fromDirectory = parentPathOf(fromPath);
  const std::string toDirectory = parentPathOf(toPath);
  // Unlike a removal, a move needs its source: a missing one is returned as an error. A missing
  // destination folder is created further down.
  std::optional<Item> item = lockedItemAtPath(fromPath, tcd, error);
  if (!item) return false;
  std::optional<Item> fromDirectoryItem = lockedItemAtPath(fromDirectory, tcd, error);
  if (!fromDirectoryItem) return false;
  Error lookupError;
  std::optional<Item> toDirectoryItem = lockedItemAtPath(toDirectory, tcd, &lookupError);
  if (!toDirectoryItem) {
    if (lookupError.code() != kErrorNotFound) {
      setError(error, std::move(lookupError));
      return false;
    }
    toDirectoryItem = lockedCreateDirectoryAtPath(toDirectory, tcd, error);
    if (!toDirectoryItem) return false;
  }

  const std::string newName = lastPathComponentOf(toPath);
  if (!itemFS_->moveItem(*item, newName, &*fromDirectoryItem, fromDirectory, &*toDirectoryItem,
                         toDirectory, tcd, error)) {
    return false;
  }

  // Kept because the cache finds the entry by its old name, while `moved` already carries the new
  // one.
  const std::string oldName = item->name();
  Item moved = *item;
  moved.setName(newName);
  moved.setFileLastModified(Date::now());
  Error cacheError;
  // Moving "/a/x" to "/b/y" with only "/a" cached fails here as not loaded. The steps below then
  // take "x" out of the listing of "/a" and leave "/b" to be listed with "y" in it when next asked
  // for.
  if (itemsDB_.moveItem(moved, oldName, fromDirectory, toDirectory, cacheUUID_, &cacheError)) {
    return true;
  }
  if (cacheError.code() != kErrorCacheNotLoaded) {
    setError(error, std::move(cacheError));
    return false;
  }
  // One of the two listings is not cached, so the cache cannot move the
  // entry in one step. Mend each side that is cached on its own, so that
  // the cache never shows the entry at its old path. -31 again means that
  // side is not cached.
  if (!itemsDB_.removeItemWithName(oldName, fromDirectory, cacheUUID_, &cacheError) &&
      cacheError.code() != kErrorCacheNotLoaded) {
    setError(error, std::move(cacheError));
    return false;
  }
  if (!lockedAddOrReplaceItemInCache(moved, toDirectory, error)) return false;
  return true;
}

bool RemoteFS::lockedSetReferenceCountOfFileAtPath(const std::string& path,
                                                   TargetConnectionDelegate* tcd,
                                                   Error* error) {
  const std::string directory = parentPathOf(path);
  std::optional<bool> loaded = itemsDB_.cacheIsLoadedForDirectory(directory, cacheUUID_, error);
  if (!loaded) return false;
  // The count is set in the cache database, so the parent's listing is fetched first if it is not
  // loaded. The listing itself is not used; the call is made for the storing it does.
  if (!*loaded && !lockedItemsByNameInDirectory(directory, true, tcd, error)) return false;
  return itemsDB_.setReferenceCountOfFileAtPath(path, cacheUUID_, error);
}

// All or nothing: one folder that cannot be read fails the whole call, so no deletion starts from
// a partial list. Repeats are not removed, and a folder named twice gives its paths twice.
std::optional<std::vector<std::string>> RemoteFS::lockedPathsOfUnreferencedFilesInDirectories(
    const std::vector<std::string>& directories, Error* error) {
  std::vector<std::string> paths;
  for (const std::string& directory : directories) {
    std::optional<std::vector<std::string>> found =
        itemsDB_.pathsOfUnreferencedFilesInDirectory(directory, cacheUUID_, error);
    if (!found) return std::nullopt;
    paths.insert(paths.end(), found->begin(), found->end());
  }
  return paths;
}

// ---------------------------------------------------------------------------
// Single-entry cache steps.

bool RemoteFS::checkItemId(const Item& item, const std::string& directory, Error* error) const {
  // Path-based adapters pass without a check, as their entries need no id.
  if (itemFS_->usesFolderIds() && !item.itemId()) {
    setError(error, Error::make(kErrorDomain, -1,
                                "failed to add %@ to the cache of %@: item id may not be nil",
                                item.name(), directory));
    return false;
  }
  return true;
}

void RemoteFS::lockedAddCreatedAncestorsToCache(const std::string& directory) {
  // A path-based adapter makes the missing folders above a new folder by
  // itself. Each of them goes into its parent's cached listing (where that
  // is cached and lacks it), so no cached listing hides a folder that now
  // exists. The first folder found cached already ends the walk.
  std::string child = directory;
  // After "/a/b/c" is made, `directory` is "/a/b": the walk enters "b" into the listing of "/a",
  // then "a" into that of "/", and stops at the root. The entries carry just a name and the folder
  // flag.
  while (child != "/") {
    const std::string parent = parentPathOf(child);
    Item folder;
    folder.setName(lastPathComponentOf(child));
    folder.setIsDirectory(true);
    Error cacheError;
    if (!itemsDB_.addItem(folder, parent, cacheUUID_, nullptr, &cacheError)) {
      if (cacheError.code() == kErrorItemExists) return;
      // A listing that is not loaded does not end the walk, since one higher up may be: with "/a"
      // never listed but "/" cached, "a" still has to appear in "/". Other errors are only logged,
      // because the folders already exist in the storage.
      if (cacheError.code() != kErrorCacheNotLoaded) {
        VTLogError("error caching items for %@: %@", parent, cacheError);
        return;
      }
    }
    child = parent;
  }
}

// Passes each cache error on, including an existing name and a listing that is not loaded; the
// creation of folders relies on telling these apart.
bool RemoteFS::lockedAddItemToCache(const Item& item, const std::string& directory,
                                    std::optional<Item>* previouslyExistingItem, Error* error) {
  if (!checkItemId(item, directory, error)) return false;
  return itemsDB_.addItem(item, directory, cacheUUID_, previouslyExistingItem, error);
}

bool RemoteFS::lockedAddOrReplaceItemInCache(const Item& item, const std::string& directory,
                                             Error* error) {
  if (!checkItemId(item, directory, error)) return false;
  Error cacheError;
  if (itemsDB_.addOrReplaceItem(item, directory, cacheUUID_, &cacheError)) return true;
  // With no listing loaded there is nothing to keep in step, and the next fetch will include the
  // entry, so this counts as success.
  if (cacheError.code() == kErrorCacheNotLoaded) return true;
  setError(error, std::move(cacheError));
  return false;
}

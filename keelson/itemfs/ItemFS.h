#pragma once
// The storage adapter interface: how one kind of storage (a local folder,
// SFTP, the S3 family, B2, the drive services) lists a folder, reads a byte
// range of a file, writes a file, creates and removes folders and files, and
// a few storage-specific extras. The remote file system (RemoteFS) is its
// caller; it turns paths into these calls and caches listings.
//
// Contract every adapter keeps:
// - Failures return false / nothing and fill `error` (may be null), in the
//   adapter's own domain unless an error of a lower layer is passed on.
//   Code -2 (kErrorNotFound), in whatever domain, means the entry does not
//   exist: a read of a missing file fails with it.
// - Listing: a missing folder lists as empty or fails with -2. Every entry
//   has its name (the map key) and folder flag; files carry size and
//   modification date (and a checksum where the storage has one);
//   id-based adapters set itemId and parentId. `duplicatesWereMerged` is set
//   when the storage held several entries of one name that were folded
//   into one.
// - Folder Item arguments are given only to adapters with usesFolderIds()
//   (and for folder creation also to those with
//   needsParentItemToCreateDirectory()); path-based adapters get null
//   and work from the path. A path-based folder creation makes missing
//   folders above it and counts an existing folder as success.
// - Reads return exactly the requested bytes (see ByteRange) or fail.
// - Writes make the whole contents visible at once: a reader sees the old
//   contents or the new ones, never a part.
// - No adapter retries a transient failure without first asking the
//   TargetConnectionDelegate (null: the answer is no), except where its own
//   subsystem names a fixed rule.
// - An operation an adapter does not offer fails with -1 in its domain and
//   one of the texts "moveItem not implemented", "moveItemAtPath not
//   implemented", "updateFingerprint not implemented",
//   "isObjectRestoredAtPath not implemented", "restoreObjectAtPath not
//   implemented", "removeItemById not implemented".
//
// Concurrency: one adapter instance serves one thread, except that
// removeFileItem() must be safe to call from several threads at once (the
// parallel file deleter). Delegates are not owned and must outlive the call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate;

class ItemFS {
 public:
  virtual ~ItemFS() = default;

  // Short text naming the adapter and its account or host (log lines show
  // it as "%@:%@" with a path).
  virtual std::string itemFSDescription() const = 0;
  // Removing a folder removes everything below it in one operation.
  virtual bool canRemoveDirectoriesAtomically() const = 0;
  // The storage addresses entries by id: operations need the Item of the
  // entry or of its folder.
  virtual bool usesFolderIds() const = 0;
  // The storage never holds two entries of one name in one folder.
  virtual bool enforcesUniqueFilenames() const = 0;
  // A path-based adapter that still needs the parent folder's Item to
  // create a folder (the Microsoft Graph client). RemoteFS then resolves,
  // and if need be creates, the parent first, as for id-based adapters.
  virtual bool needsParentItemToCreateDirectory() const { return false; }

  // The root folder "/" (name "/", a folder; id-based adapters set its id).
  virtual std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(
      TargetConnectionDelegate* tcd, Error* error) = 0;
  // Every entry directly in the folder, by name.
  virtual std::optional<ItemsByName> itemsByNameInDirectoryItem(
      const Item* directoryItem, const std::string& path, TargetConnectionDelegate* tcd,
      bool* duplicatesWereMerged, Error* error) = 0;
  // Creates the folder `itemPath` named `name`; returns its Item (name
  // `name`, a folder; the id for id-based adapters).
  virtual std::optional<Item> createDirectoryWithName(const std::string& name,
                                                      const Item* inDirectoryItem,
                                                      const std::string& itemPath,
                                                      TargetConnectionDelegate* tcd,
                                                      Error* error) = 0;
  virtual bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem,
                                   const std::string& itemPath, TargetConnectionDelegate* tcd,
                                   Error* error) = 0;
  // Exactly the bytes of `range` (the whole file for ByteRange::wholeFile()).
  virtual std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem,
                                              const std::string& itemPath,
                                              DataTransferDelegate* dtd,
                                              TargetConnectionDelegate* tcd, Error* error) = 0;
  // The same bytes into `into`, replacing what it held, so that a caller
  // that reads many objects can keep one buffer's memory from read to read.
  // Adapters that can read in place override this; the others hand over a
  // buffer of their own. On failure `into` holds nothing useful.
  virtual bool contentsOfRangeInto(const ByteRange& range, const Item* fileItem, const std::string& itemPath,
                                   Data& into, DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                   Error* error) {
    // The bytes come in a buffer of the adapter's own, so the memory of
    // `into` is given back first rather than held beside that buffer while
    // it fills (a caller's kept buffer may be a chunk of megabytes).
    Data().swap(into);
    std::optional<Data> data = contentsOfRange(range, fileItem, itemPath, dtd, tcd, error);
    if (!data) return false;
    into = std::move(*data);
    return true;
  }
  // Writes `data` as the file `itemPath` (named `name` in its folder),
  // replacing `existingItem` when given; returns the new file's Item.
  virtual std::optional<Item> createFileWithData(const Data& data, const std::string& name,
                                                 const Item* inDirectoryItem,
                                                 const Item* existingItem,
                                                 const std::string& itemPath,
                                                 DataTransferDelegate* dtd,
                                                 TargetConnectionDelegate* tcd, Error* error) = 0;
  // Moves the entry `item` (named item.name() in `fromDirectory`) to
  // `toDirectory` under `toNewName`.
  virtual bool moveItem(const Item& item, const std::string& toNewName,
                        const Item* fromDirectoryItem, const std::string& fromDirectory,
                        const Item* toDirectoryItem, const std::string& toDirectory,
                        TargetConnectionDelegate* tcd, Error* error) = 0;
  // Safe for concurrent use on one instance.
  virtual bool removeFileItem(const Item& fileItem, const std::string& itemPath,
                              TargetConnectionDelegate* tcd, Error* error) = 0;
  // Free bytes; storages without a limit answer INT64_MAX.
  virtual std::optional<uint64_t> freeBytesAtPath(const std::string& path,
                                                  TargetConnectionDelegate* tcd,
                                                  Error* error) = 0;
  // The SFTP adapter records the server's current host-key hash; others
  // succeed doing nothing or report "updateFingerprint not implemented".
  virtual bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                             Error* error) = 0;
  // Whether the object can be downloaded now (archived objects must be
  // restored first).
  virtual std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                                     TargetConnectionDelegate* tcd,
                                                     Error* error) = 0;
  // Asks the storage to restore an archived object for `days` days at the
  // adapter's own `tier`; sets `alreadyRestoredOrRestoring` when it was
  // restored already or a restore is under way.
  virtual bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                                   bool* alreadyRestoredOrRestoring,
                                   TargetConnectionDelegate* tcd, Error* error) = 0;
  virtual bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd,
                              Error* error) = 0;
};

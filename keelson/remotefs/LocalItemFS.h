#pragma once
// The storage adapter of folder targets (target type 12): a folder on a local
// disk, an external disk under the volumes root ("/Volumes"), or a mounted
// network share. Remote paths are the absolute local paths themselves.
//
// Writes go to a uniquely named file in the private temporary folder
// "<endpoint path>/temp" ("/temp" for the root) and are moved over their path
// with one rename(2), so a reader sees the old contents or the new ones and
// never a missing or partial file. Files and folders it creates get the
// process-wide cache owner (CacheOwnership) unless the volume is remote; on
// a remote volume they keep the process's own ids, the temporary file and
// the folders made for a file included.
// Nothing is created below a volume folder that is not mounted.
//
// The device id of the volume's mount point is recorded when the adapter is
// made, and every operation that touches the target folder first compares
// it with the mount point's device id now (one stat): a disk unmounted
// since then leaves its mount-point folder behind on the parent file
// system, and reads and writes there would reach the wrong disk. A change,
// or a mount point that is gone, is -35 "volume %@ is not mounted" (the
// mount point); folder creation keeps its own text for a mount point that
// is gone. A disk unmounted and mounted again in the same place is the same
// volume when the kernel gives it the same device number.
//
// Flags: description "local"; removes folders atomically; path-based; unique
// names. Entries carry no id, parent id, storage class or creation date. No
// operation asks the TargetConnectionDelegate: nothing is retried.
//
// Errors: "LocalItemFSErrorDomain" -1 (general), -2 (kErrorNotFound), -35
// (kErrorVolumeNotMounted); file-system failures pass on as "UnixErrorDomain"
// with the errno value (logged at error level), and the errors of the atomic
// write and of FileManagerExtra as those report them.
//
// Concurrency: one instance serves one thread (tempDirExists is unlocked);
// removeFileItem() is one system call and safe from several threads. Any
// number of instances, threads and processes may write into one target folder
// at once.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "keelson/itemfs/ItemFS.h"
#include "keelson/shared/URL.h"
#include "keelson/shared/Volume.h"

class LocalItemFS : public ItemFS {
 public:
  static constexpr const char* kErrorDomain = "LocalItemFSErrorDomain";
  // The most bytes one read returns (the system's limit for any length it
  // reads, 2 GiB): a longer range or whole file fails with -1.
  static constexpr uint64_t kMaximumReadLength = 0x80000000ULL;
  static std::string errorDomain() { return kErrorDomain; }

  // The adapter for the folder named by the endpoint's path. Fails with -1
  // "Failed to initialize endpoint %@: %@" when that folder cannot be
  // listed, or with FSStat's error when no mounted volume holds it, or
  // with -35 when the mount point cannot be examined.
  static std::unique_ptr<LocalItemFS> create(const URL& endpoint, Error* error);
  // The same with the mount table read from `mountInfoPath` (tests).
  static std::unique_ptr<LocalItemFS> create(const URL& endpoint, const std::string& mountInfoPath,
                                             Error* error);

  const std::string& tempDir() const { return tempDir_; }
  const Volume& volume() const { return volume_; }

  std::string itemFSDescription() const override { return "local"; }
  bool canRemoveDirectoriesAtomically() const override { return true; }
  bool usesFolderIds() const override { return false; }
  bool enforcesUniqueFilenames() const override { return true; }

  std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                    Error* error) override;
  // Missing folder: empty. Something not a folder: -1 "%@ exists and is not
  // a directory". Entries (hidden ones included) are described without
  // following links: a link is a file entry with its own size and date.
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem,
                                                        const std::string& path,
                                                        TargetConnectionDelegate* tcd,
                                                        bool* duplicatesWereMerged,
                                                        Error* error) override;
  // Creates the folder and any missing folders above it (mode 0775); an
  // existing folder is success.
  std::optional<Item> createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                              const std::string& itemPath,
                                              TargetConnectionDelegate* tcd, Error* error) override;
  // Removes the folder with everything in it; refuses "/".
  bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem,
                           const std::string& itemPath, TargetConnectionDelegate* tcd,
                           Error* error) override;
  // Missing file: -2 "%@ not found". A range outside the file: -1 "requested
  // bytes at %ld length %ld but got %ld bytes". More than
  // kMaximumReadLength bytes, or a whole file larger than the bound of the
  // calling thread's ResponseBodyLimitScope (what the caller knows the
  // file may hold, as for a remote read): -1 "%@ is too large to read: %qu
  // bytes (at most %qu)", before anything is allocated. The transfer delegate is not
  // used. The read into a buffer reads in place.
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem,
                                      const std::string& itemPath, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* tcd, Error* error) override;
  bool contentsOfRangeInto(const ByteRange& range, const Item* fileItem, const std::string& itemPath, Data& into,
                           DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error) override;
  // Returns name, size, the current time and "md5:" with the lowercase hex
  // MD5 of the data.
  std::optional<Item> createFileWithData(const Data& data, const std::string& name,
                                         const Item* inDirectoryItem, const Item* existingItem,
                                         const std::string& itemPath, DataTransferDelegate* dtd,
                                         TargetConnectionDelegate* tcd, Error* error) override;
  // One rename that fails when the destination exists.
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem,
                const std::string& toDirectory, TargetConnectionDelegate* tcd,
                Error* error) override;
  // One unlink; a file already gone is a "UnixErrorDomain" ENOENT error.
  bool removeFileItem(const Item& fileItem, const std::string& itemPath,
                      TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                     Error* error) override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                             TargetConnectionDelegate* tcd, Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd,
                      Error* error) override;

 private:
  LocalItemFS(std::string tempDir, Volume volume, std::string mountPointProbe, dev_t mountPointDevice)
      : tempDir_(std::move(tempDir)),
        volume_(std::move(volume)),
        mountPointProbe_(std::move(mountPointProbe)),
        mountPointDevice_(mountPointDevice) {}
  // True while the mount point still has the device id it had when the
  // adapter was made. Otherwise false with -35: "volume %@ is not mounted",
  // or, when `creatingDirectory` is given and the mount point is gone,
  // "Error creating directory %@: mount point %@ does not exist".
  bool checkVolumeMounted(Error* error, const std::string* creatingDirectory = nullptr) const;
  bool ensureTempDirExists(Error* error);
  // Gives `path` the cache owner when the volume is local and the cache
  // owner is not the process's own user and group.
  bool applyCacheOwnership(const std::string& path, Error* error) const;

  const std::string tempDir_;
  bool tempDirExists_ = false;
  const Volume volume_;
  // The mount point followed by "/." (an automounted volume is then mounted
  // by the stat rather than seen as its trigger folder), and its device id.
  const std::string mountPointProbe_;
  const dev_t mountPointDevice_;
};

#pragma once
// The byte-count pre-pass: a walk over the tree to be restored that works
// out, before any data are fetched, how many bytes of stored data the
// restore will transfer and which local files can be skipped because the
// file already at the destination is not older than the backup's.
//
// It works item by item like the restore items: a folder item counts the
// folder's own metadata blobs and makes one entry item per entry; an entry
// item of a sub-folder loads that folder's tree and makes its folder item;
// an entry item of a file or link counts its blobs unless the file at the
// destination is kept. The caller runs the first item, sums
// bytesToTransfer, unites filesToSkip and runs every item of nextItems the
// same way until none is left.
//
// What is at the destination is examined relative to held folders
// (NoFollowPath), never through a path string below the destination: the
// top folder is reached once under the link rule (LinkRule), and a folder
// item holds its folder open for its entries. A destination folder that
// does not exist, or that is not a folder (the restore replaces it), holds
// nothing, so every entry below it is counted. Entry names are validated
// before they become part of a path; an entry whose name cannot be one is
// left out of the count (the restore refuses it too).
//
// The pre-pass only reads: it creates and changes nothing on disk. An item
// is used by one thread; items of one walk may run on several threads.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/Node.h"
#include "repo/Tree.h"
#include "restore/lib/RetrieverRepository.h"

// The stored sizes of blobs, which the pre-pass counts. A blob the source
// does not know is reported with code -2 (kErrorNotFound) in the source's
// own error domain; the pre-pass counts such a blob as 0 bytes.
class BlobSizeSource {
 public:
  virtual ~BlobSizeSource() = default;
  // The stored size of the blob, or nothing with an error.
  virtual std::optional<uint64_t> sizeOfBlob(const BlobKey& key, Error* error) = 0;
  virtual std::string errorDomain() const = 0;
};

class CalculateItem {
 public:
  // A folder item for the folder at `path` (absolute, or relative to the
  // working folder) with its tree.
  static std::shared_ptr<CalculateItem> createWithPathTree(std::string path, std::shared_ptr<Tree> tree);
  // An entry item for the entry at `path`.
  static std::shared_ptr<CalculateItem> createWithPathNode(std::string path, std::shared_ptr<Node> node);

  CalculateItem(const CalculateItem&) = delete;
  CalculateItem& operator=(const CalculateItem&) = delete;

  // Runs the item once. Fails with the tree load's error (a sub-folder),
  // the size source's error (a blob other than an unknown one), or
  // "UnixErrorDomain", errno, "lstat(%@): %s" when the entry at the
  // destination cannot be examined.
  bool calculateWithRepo(RetrieverRepository& repo, BlobSizeSource& restorer, Error* error);

  const std::string& path() const { return path_; }
  // The results, read after a successful run.
  uint64_t bytesToTransfer() const { return bytesToTransfer_; }
  const std::set<std::string>& filesToSkip() const { return filesToSkip_; }
  const std::vector<std::shared_ptr<CalculateItem>>& nextItems() const { return nextItems_; }

 private:
  CalculateItem(std::string path, std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                std::shared_ptr<NoFollowPath> parent, std::string name);

  void calculateFolder();
  bool calculateSubFolderEntry(RetrieverRepository& repo, Error* error);
  bool calculateFileEntry(BlobSizeSource& restorer, Error* error);
  // Opens the folder this folder item stands for, when there is one.
  bool openFolder(Error* error);
  bool addBlobKeyToBytesToTransfer(const std::optional<BlobKey>& key, BlobSizeSource& restorer, Error* error);
  bool fileIsOlderThanNode() const;

  const std::string path_;
  const std::shared_ptr<Tree> tree_;
  const std::shared_ptr<Node> node_;
  // The held folder that holds this item's entry or folder, and its name
  // there. The top folder item has neither; an item below a folder that
  // does not exist at the destination has a name but no parent.
  const std::shared_ptr<NoFollowPath> parent_;
  const std::string name_;
  // A folder item's own folder, once opened; none when it does not exist.
  std::shared_ptr<NoFollowPath> folder_;
  struct stat st_ {};
  uint64_t bytesToTransfer_ = 0;
  std::set<std::string> filesToSkip_;
  std::vector<std::shared_ptr<CalculateItem>> nextItems_;
};

#pragma once
// The older restore work item, beside RetrieverItem, for a caller (the
// restorer) that drives the items from outside: it runs an item with
// restoreWithHardlinks, then asks it for its follow-on items with
// nextItemsWithRepo and runs those, in any order it likes, until none are
// left. retriever itself never makes one. Actions:
//   1 restore tree: makes the folder (replacing anything else at its name)
//     and, as follow-ons, one item per entry plus an apply-tree item;
//   2 restore node: restores one entry (file, link, named pipe, hard link)
//     and writes the first data chunk of a file;
//   3 apply node: the entry's metadata;
//   4 apply tree: the folder's metadata;
//   5 restore data: writes the next data chunk of a file.
// A file's chunks are written by a chain of items, one chunk each; a chunk
// whose blob cannot be downloaded yet (code -24) keeps its place, so the
// follow-on item tries it again when the caller runs it later. The chain
// ends with one apply-node item.
//
// Every entry is reached relative to its held folder (NoFollowPath) and
// never by a path string below the destination: the path of an item names
// it in messages, logs and the hard-link table. The folder that holds the
// first item is reached once (RestorePath::openFolder, creating missing
// levels with the restorer's target ids). A file's data go to a temporary
// file (TemporaryFile, mode 0600) that gets all of the entry's metadata on
// its descriptor and takes the entry's name only once its data are whole,
// so its bytes are never more readable than the recorded mode allows and a
// partly written file never appears under the entry's name; a chain that
// ends in failure, or that the caller drops, leaves no such file behind.
//
// Hard links: the caller's table maps a recorded inode number (st_ino) to
// the entry last restored for it. A later entry with st_nlink 2 or more is
// made a hard link to that one only when both records agree on the file
// type, size, modification time and data keys (inode numbers repeat across
// devices, and 0 is no inode at all: it is never looked up or recorded).
// A file is recorded once its data are whole and in place, so no link is
// ever made to data that may still fail; a second path restored before
// that gets its own copy. The linked-to entry is found again under the
// link rule (LinkRule) and must still be the entry that was restored.
// Folders are recorded but never linked: Linux has no folder hard links,
// so every path of a hard-linked folder becomes a folder of its own.
//
// A file the restorer asks to skip is left as it is, metadata included.
// An entry whose restore failed has no follow-on item, so what is at its
// path gets none of the entry's metadata.
//
// No locks: the caller serialises the use of the hard-link table and runs
// the items of one file one after the other.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "restore/lib/RestorePath.h"
#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/Node.h"
#include "repo/ObjectLimits.h"
#include "repo/Tree.h"
#include "restore/lib/RetrieverRepository.h"

// What the caller of RestoreItem answers. Called on the caller's threads.
class RestoreItemRestorer {
 public:
  virtual ~RestoreItemRestorer() = default;
  // A data blob's stored bytes, still compressed, or nothing with an error
  // (code -24 for a blob that cannot be downloaded yet).
  virtual std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error) = 0;
  // Whether an existing file at `path` is to be left alone.
  virtual bool shouldSkipFile(const std::string& path) = 0;
  virtual bool useTargetUIDAndGID() = 0;
  virtual uint32_t targetUID() = 0;
  virtual uint32_t targetGID() = 0;
};

class RestoreItem {
 public:
  // "RestoreItemErrorDomain": -1 for link and catalog-reference failures
  // and the item's own checks, -24 "blob %@ not downloadable", the errno
  // value for a failed named-pipe creation.
  static const char* errorDomain();
  static constexpr int64_t kErrorNotDownloadable = -24;

  enum Action : int32_t { kRestoreTree = 1, kRestoreNode = 2, kApplyNode = 3, kApplyTree = 4, kRestoreData = 5 };

  // Limits of the stored records other than file data.
  static constexpr uint64_t kMaxLinkTargetLength = RestorePath::kMaxLinkTargetLength;
  static constexpr uint64_t kMaxXAttrSetLength = ObjectLimits::kMaxXAttrSetLength;
  static constexpr uint64_t kMaxACLLength = 1024 * 1024;

  // The entry last restored for one recorded inode number.
  struct HardLink {
    std::string path;
    // The entry as the backup recorded it (S_IFMT bits of its mode; a
    // folder's 0040000) and as it was made on disk.
    int32_t fileType = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    std::vector<BlobKey> dataBlobKeys;
    dev_t device = 0;
    ino_t inode = 0;
    // Its creation time where the file system keeps one: an inode number
    // freed and given to a new file does not make that file the same entry.
    bool birthKnown = false;
    int64_t birthSec = 0;
    uint32_t birthNsec = 0;
  };
  using HardLinks = std::map<int32_t, HardLink>;

  // Action 1 for the folder at `path` (absolute, or relative to the
  // working folder).
  static std::shared_ptr<RestoreItem> createWithPathTree(std::string path, std::shared_ptr<Tree> tree);
  // Action 2 for the entry at `path`; `tree` is the tree of its folder.
  static std::shared_ptr<RestoreItem> createWithPathTreeNode(std::string path, std::shared_ptr<Tree> tree,
                                                             std::shared_ptr<Node> node);
  // Action 3 and action 4 for an entry or folder that is already on disk.
  static std::shared_ptr<RestoreItem> createApplyNodeItem(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                                                          std::string path);
  static std::shared_ptr<RestoreItem> createApplyTreeItem(std::shared_ptr<Tree> tree, std::string path);

  ~RestoreItem();
  RestoreItem(const RestoreItem&) = delete;
  RestoreItem& operator=(const RestoreItem&) = delete;

  // Runs the item's action once.
  bool restoreWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error);
  // The follow-on items, asked after the run; nothing with an error when a
  // sub-folder's tree cannot be loaded (then no item at all is returned for
  // the folder) or the folder could not be made.
  std::optional<std::vector<std::shared_ptr<RestoreItem>>> nextItemsWithRepo(RetrieverRepository& repo, Error* error);

  const std::string& path() const { return path_; }
  Action restoreAction() const { return restoreAction_; }
  uint64_t dataBlobKeyIndex() const { return dataBlobKeyIndex_; }
  // "<RestoreItem %@>" with the path.
  std::string description() const;

  // The open output of one data file, shared by the items of its chain.
  class FileOutput;

 private:
  RestoreItem(std::string path, std::shared_ptr<NoFollowPath> parent, std::string name,
              std::shared_ptr<Tree> tree, std::shared_ptr<Node> node, Action action);

  bool reachParent(RestoreItemRestorer& restorer, Error* error);
  bool restoreTreeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error);
  bool restoreNodeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error);
  bool applyNodeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error);
  bool applyTreeWithHardlinks(RestoreItemRestorer& restorer, Error* error);
  bool restoreFileDataWithRestorer(RestoreItemRestorer& restorer, Error* error);
  bool doRestoreFileDataWithRestorer(RestoreItemRestorer& restorer, Error* error);
  bool createFile(RestoreItemRestorer& restorer, Error* error);
  bool createLink(RestoreItemRestorer& restorer, Error* error);
  // True with `*made` when the entry became a hard link.
  bool linkToRecorded(const HardLinks& hardlinks, bool* made, Error* error);
  void record(HardLinks& hardlinks, int32_t fileType);
  bool applyNodeMetadata(const std::shared_ptr<NoFollowPath>& entry, const struct stat& before,
                         RestoreItemRestorer& restorer, Error* error);
  bool applyXAttrsBlobKey(const BlobKey& key, const NoFollowPath& entry, RestoreItemRestorer& restorer, Error* error);
  bool applyACLBlobKey(const BlobKey& key, const NoFollowPath& entry, RestoreItemRestorer& restorer, Error* error);
  std::optional<Data> uncompressedData(const BlobKey& key, uint64_t maxLength, RestoreItemRestorer& restorer,
                                       Error* error);

  const std::string path_;
  // The held folder that holds the entry or folder, and its name there;
  // reached from the path at the first run of an item made by the caller.
  std::shared_ptr<NoFollowPath> parent_;
  std::string name_;
  // A folder item's own folder, once made.
  std::shared_ptr<NoFollowPath> folder_;
  const std::shared_ptr<Tree> tree_;
  const std::shared_ptr<Node> node_;
  const Action restoreAction_;
  std::shared_ptr<FileOutput> fileOutputStream_;
  uint64_t dataBlobKeyIndex_ = 0;
  bool errorOccurred_ = false;
  // The run's outcome, for the follow-on items.
  bool ran_ = false;
  bool succeeded_ = false;
  bool skipped_ = false;
  // An entry whose name cannot be a path component fails with this.
  std::optional<Error> failure_;
};

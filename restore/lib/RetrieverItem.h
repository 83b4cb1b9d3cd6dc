#pragma once
// One unit of restore work, with one of three actions:
//   1 "restore tree": nextItems() expands the folder into one item per entry
//     plus an apply item; restore() does nothing.
//   2 "restore node": restores one file or symbolic link with its metadata.
//   3 "apply tree": marks the folder's own metadata as due; the driver's
//     final folder pass applies them (applyTree), deepest folder first, with
//     the folder's modification time and flags, once everything inside the
//     folder is written.
// The driver calls nextItems() under its lock and restore() without it, on a
// worker thread. Items keep the driver alive by pointer: it outlives them.
//
// Every entry is reached relative to its folder, which the item holds open
// (NoFollowPath): a folder item opens its own folder when it is expanded and
// hands it to its entries and its apply item, so the descriptors open at
// once follow the depth of the walk, not the size of the tree. The path of
// an item names it in messages and logs only; no path string is resolved.
// A file's data go to a temporary file (TemporaryFile, mode 0600) that gets
// all of the entry's metadata on its descriptor before it is renamed over
// the entry's name, so its bytes are never more readable than the recorded
// mode allows.
//
// Sizes: a file's data chunks are read with a limit of the bytes its record
// still has to give, so a chunk that would inflate past the recorded size
// fails the item before it is held; a file whose data do not add up to the
// recorded size fails as well, and no such file takes the entry's name.
// Links, extended attributes and ACLs are read within the fixed limits
// below.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "restore/lib/RestorePath.h"
#include "restore/lib/Retriever.h"
#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Error.h"
#include "repo/Node.h"
#include "repo/ObjectLimits.h"
#include "repo/Tree.h"

class Retriever;
class BufferedOutputStream;

class RetrieverItem {
 public:
  static const char* errorDomain();  // "RetrieverItemErrorDomain"

  enum Action : int32_t { kRestoreTree = 1, kRestoreNode = 2, kApplyTree = 3 };

  // Limits of the stored records other than file data.
  static constexpr uint64_t kMaxLinkTargetLength = RestorePath::kMaxLinkTargetLength;
  static constexpr uint64_t kMaxXAttrSetLength = ObjectLimits::kMaxXAttrSetLength;
  static constexpr uint64_t kMaxACLLength = 1024 * 1024;

  // The folder item of a folder already held open (the destination).
  static std::shared_ptr<RetrieverItem> createTreeItem(Retriever* retriever, std::string path,
                                                       std::shared_ptr<NoFollowPath> folder,
                                                       std::shared_ptr<Tree> tree);
  // The folder item of the folder `name` inside the held folder `parent`,
  // `depth` levels below the destination; the folder itself is opened when
  // the item is expanded.
  static std::shared_ptr<RetrieverItem> createTreeItem(Retriever* retriever, std::string path,
                                                       std::shared_ptr<NoFollowPath> parent, std::string name,
                                                       std::shared_ptr<Tree> tree, int depth);
  // The entry `name` of the held folder `parent`; `tree` is that folder's.
  static std::shared_ptr<RetrieverItem> createNodeItem(Retriever* retriever, std::string path,
                                                       std::shared_ptr<NoFollowPath> parent, std::string name,
                                                       std::shared_ptr<Tree> tree, std::shared_ptr<Node> node);
  // The apply item of the held folder, whose last path component is `name`.
  static std::shared_ptr<RetrieverItem> createApplyItem(Retriever* retriever, std::shared_ptr<Tree> tree,
                                                        std::string path, std::shared_ptr<NoFollowPath> folder,
                                                        std::string name);
  // An item that restores nothing: restore() fails with `failure`, so the
  // worker reports it as message 4 with `path`.
  static std::shared_ptr<RetrieverItem> createFailedItem(Retriever* retriever, std::string path, Error failure);
  // An entry whose name cannot be a path component: restore() fails with
  // "invalid file name %@", and nothing is created.
  static std::shared_ptr<RetrieverItem> createInvalidNameItem(Retriever* retriever, std::string displayPath,
                                                              const std::string& name);

  // The follow-on items (empty for actions 2 and 3), or nothing with an error.
  std::optional<std::vector<std::shared_ptr<RetrieverItem>>> nextItems(Error* error);
  bool restore(Error* error);
  // The folder's own metadata (owner, extended attributes, Finder flags,
  // mode, creation time, ACL) in that order, on the held folder; an apply
  // item only. The first failing step ends it with its error.
  bool applyTree(Error* error);
  const std::string& path() const { return path_; }
  // "%@: %@" with the action's name and the path.
  std::string description() const;

 private:
  RetrieverItem(Retriever* retriever, std::string path, std::shared_ptr<NoFollowPath> parent, std::string name,
                std::shared_ptr<NoFollowPath> folder, std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                Action action);

  std::optional<std::vector<std::shared_ptr<RetrieverItem>>> nextItemsForTree(Error* error);
  bool restoreNode(Error* error);
  bool restoreLink(Error* error);
  // `existing`: what restoreNode found at the name, or null for nothing.
  bool restoreRegularFile(const struct stat* existing, Error* error);
  // Appends the chunks to the stream and counts the bytes in `written`.
  // Writes the file's chunks in order, each counted to the parent; the
  // count of the last one is left in `pending`, unanswered.
  bool restoreFileDataToStream(BufferedOutputStream& stream, uint64_t* written,
                               std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error);
  // Waits for the answer to a pending count (false with the cancel error).
  static bool awaitCount(std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error);
  // False, after the answer to a pending count: with the cancel error when
  // it asks to cancel, else with the error already in `error`.
  static bool failAfterAnswer(std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error);
  // The entry's metadata on the held entry (a new file, a temporary file or
  // a link); `entry` names the entry's own file type.
  // `newFile`: the entry is a regular file this item has just created.
  bool applyNode(const std::shared_ptr<NoFollowPath>& entry, Error* error, bool newFile = false);
  // applyNode, and when it fails the error-level line "failed to set
  // attributes of <path>: <error>".
  bool finishWithMetadata(const std::shared_ptr<NoFollowPath>& entry, Error* error, bool newFile = false);
  bool applyXAttrsBlobKey(const BlobKey& key, const NoFollowPath& entry, Error* error);
  bool applyACLBlobKey(const BlobKey& key, const NoFollowPath& entry, Error* error);
  bool ownerFor(int32_t recordUID, int32_t recordGID, int32_t* uid, int32_t* gid) const;
  bool aclStepSkipped(int32_t recordUID, int32_t recordGID) const;

  Retriever* const retriever_;
  const std::string path_;
  // The folder that holds the entry (restore node, restore tree), and the
  // entry's name in it.
  const std::shared_ptr<NoFollowPath> parent_;
  const std::string name_;
  // The folder itself (restore tree once expanded, apply tree).
  std::shared_ptr<NoFollowPath> folder_;
  const std::shared_ptr<Tree> tree_;
  const std::shared_ptr<Node> node_;
  const Action restoreAction_;
  int depth_ = 0;  // of a folder item: its level below the destination
  std::optional<Error> failure_;
  // applyNode got past its owner step.
  bool ownerApplied_ = false;
};

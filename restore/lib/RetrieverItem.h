#pragma once
// One unit of restore work, with one of three actions:
//   1 "restore tree": nextItems() expands the folder into one item per entry
//     plus an apply item; restore() does nothing.
//   2 "restore node": restores one file or symbolic link with its metadata.
//   3 "apply tree": applies a folder's own metadata (its modification time
//     and flags come from the driver's final pass).
// The driver calls nextItems() under its lock and restore() without it, on a
// worker thread. Items keep the driver alive by pointer: it outlives them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"
#include "repo/Node.h"
#include "repo/Tree.h"

class Retriever;
class BufferedOutputStream;

class RetrieverItem {
 public:
  static const char* errorDomain();  // "RetrieverItemErrorDomain"

  enum Action : int32_t { kRestoreTree = 1, kRestoreNode = 2, kApplyTree = 3 };

  static std::shared_ptr<RetrieverItem> createTreeItem(Retriever* retriever, std::string path,
                                                       std::shared_ptr<Tree> tree);
  static std::shared_ptr<RetrieverItem> createNodeItem(Retriever* retriever, std::string path,
                                                       std::shared_ptr<Tree> tree, std::shared_ptr<Node> node);
  static std::shared_ptr<RetrieverItem> createApplyItem(Retriever* retriever, std::shared_ptr<Tree> tree,
                                                        std::string path);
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
  const std::string& path() const { return path_; }
  // "%@: %@" with the action's name and the path.
  std::string description() const;

 private:
  RetrieverItem(Retriever* retriever, std::string path, std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                Action action);

  std::optional<std::vector<std::shared_ptr<RetrieverItem>>> nextItemsForTree(Error* error);
  bool restoreNode(Error* error);
  bool restoreLink(Error* error);
  bool restoreRegularFile(Error* error);
  bool restoreFileDataToStream(BufferedOutputStream& stream, Error* error);
  bool applyNode(Error* error);
  bool applyXAttrsBlobKey(const BlobKey& key, Error* error);
  bool applyACLBlobKey(const BlobKey& key, Error* error);
  bool applyTree(Error* error);
  // The stored object, uncompressed.
  std::optional<Data> uncompressedDataForBlobKey(const BlobKey& key, Error* error);
  bool ownerFor(int32_t recordUID, int32_t recordGID, int32_t* uid, int32_t* gid) const;
  bool aclStepSkipped(int32_t recordUID, int32_t recordGID) const;

  Retriever* const retriever_;
  const std::string path_;
  const std::shared_ptr<Tree> tree_;
  const std::shared_ptr<Node> node_;
  const Action restoreAction_;
  std::optional<Error> failure_;
};

#pragma once
// The backup record of one folder: the folder's own attributes and one Node
// per entry, keyed by the entry's name, plus the entries recorded as
// missing. Names are kept exactly as stored; whoever turns one into a path
// part validates it first.
//
// A tree read from a record is not changed by the read path afterwards
// (removeMissingChildNodeWithName is the only change), so restore workers
// may share it for reading. No locking.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "repo/BlobKey.h"
#include "repo/Node.h"

class Tree {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<Node>>;

  // "TreeErrorDomain", shared by trees and nodes: -3 "invalid Tree header:
  // %@" and "invalid Tree version 13"; -1 "nodeName is nil!" and "Node
  // dataBlobKey is nil!"; -28 when a count is larger than the remaining bytes
  // could hold.
  static const char* errorDomain();

  // An empty tree: every attribute 0, no keys, no entries.
  Tree() = default;

  // Reads one tree record (header included). Nothing partial is returned:
  // null with the error on any failure.
  static std::shared_ptr<Tree> createWithBufferedInputStream(BufferedInputStream& is, Error* error);
  // Reads and checks the 8-byte header and sets treeVersion.
  bool readHeader(BufferedInputStream& is, Error* error);

  // The version-22 record: header, body, entries sorted by name.
  Data toData() const;

  // Entry names, in no defined order.
  std::vector<std::string> childNodeNames() const;
  std::shared_ptr<Node> childNodeWithName(const std::string& name) const;
  bool containsNodeNamed(const std::string& name) const;
  std::vector<std::string> missingChildNodeNames() const;
  std::shared_ptr<Node> missingChildNodeWithName(const std::string& name) const;
  void removeMissingChildNodeWithName(const std::string& name);
  const NodeMap& nodes() const { return nodes_; }
  const NodeMap& missingNodes() const { return missingNodes_; }

  // Missing entries here, or a subfolder entry that says its tree holds some
  // (subtrees are not loaded).
  bool containsMissingItems() const;
  // xattrsSize plus every entry's uncompressedDataSize (missing entries not
  // counted), with UInt64 wrap-around; one level deep.
  uint64_t aggregateUncompressedDataSize() const;

  int32_t treeVersion() const { return treeVersion_; }
  const std::optional<BlobKey>& xattrsBlobKey() const { return xattrsBlobKey_; }
  uint64_t xattrsSize() const { return xattrsSize_; }
  const std::optional<BlobKey>& aclBlobKey() const { return aclBlobKey_; }
  int32_t uid() const { return uid_; }
  int32_t gid() const { return gid_; }
  int32_t mode() const { return mode_; }
  int64_t mtime_sec() const { return mtime_sec_; }
  int64_t mtime_nsec() const { return mtime_nsec_; }
  int64_t flags() const { return flags_; }
  int32_t finderFlags() const { return finderFlags_; }
  int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  int32_t st_dev() const { return st_dev_; }
  int32_t st_ino() const { return st_ino_; }
  uint32_t st_nlink() const { return st_nlink_; }
  int32_t st_rdev() const { return st_rdev_; }
  int64_t ctime_sec() const { return ctime_sec_; }
  int64_t ctime_nsec() const { return ctime_nsec_; }
  int64_t createTime_sec() const { return createTime_sec_; }
  int64_t createTime_nsec() const { return createTime_nsec_; }
  int64_t st_blocks() const { return st_blocks_; }
  uint32_t st_blksize() const { return st_blksize_; }

  // Equal version, keys, every attribute and both maps (nodes compared with
  // Node::isEqual).
  bool isEqual(const Tree& other) const;
  bool operator==(const Tree& other) const { return isEqual(other); }
  size_t hash() const;

 private:
  // Builds trees in memory for the writer side (TreeBuilder.h).
  friend class TreeBuilder;

  bool readEntries(BufferedInputStream& is, NodeMap& into, Error* error);

  int32_t treeVersion_ = 0;
  std::optional<BlobKey> xattrsBlobKey_;
  uint64_t xattrsSize_ = 0;
  std::optional<BlobKey> aclBlobKey_;
  int32_t uid_ = 0;
  int32_t gid_ = 0;
  int32_t mode_ = 0;
  int64_t mtime_sec_ = 0;
  int64_t mtime_nsec_ = 0;
  int64_t flags_ = 0;
  int32_t finderFlags_ = 0;
  int32_t extendedFinderFlags_ = 0;
  int32_t st_dev_ = 0;
  int32_t st_ino_ = 0;
  uint32_t st_nlink_ = 0;
  int32_t st_rdev_ = 0;
  int64_t ctime_sec_ = 0;
  int64_t ctime_nsec_ = 0;
  int64_t createTime_sec_ = 0;
  int64_t createTime_nsec_ = 0;
  int64_t st_blocks_ = 0;
  uint32_t st_blksize_ = 0;
  NodeMap missingNodes_;
  NodeMap nodes_;
};

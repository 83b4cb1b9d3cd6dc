#pragma once
// Builds a Tree in memory, as the writer side records a folder: the
// folder's own attributes and one Node per entry. The tree it makes has
// tree version 22, the version its record is written in.
//
// build() hands out a new tree each time; the builder can go on being
// changed afterwards without touching trees already built. Not locked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "repo/BlobKey.h"
#include "repo/Node.h"
#include "repo/Tree.h"

class TreeBuilder {
 public:
  static constexpr int32_t kTreeVersion = 22;

  TreeBuilder();

  // An entry under its name; a name already present is replaced.
  TreeBuilder& addNode(const std::string& name, std::shared_ptr<Node> node);
  TreeBuilder& addMissingNode(const std::string& name, std::shared_ptr<Node> node);

  TreeBuilder& setXattrsBlobKey(std::optional<BlobKey> key, uint64_t xattrsSize);
  TreeBuilder& setAclBlobKey(std::optional<BlobKey> key);
  TreeBuilder& setOwner(int32_t uid, int32_t gid);
  TreeBuilder& setMode(int32_t mode);
  TreeBuilder& setModificationTime(int64_t sec, int64_t nsec);
  TreeBuilder& setStatusChangeTime(int64_t sec, int64_t nsec);
  TreeBuilder& setCreationTime(int64_t sec, int64_t nsec);
  TreeBuilder& setFlags(int64_t flags);
  TreeBuilder& setFinderFlags(int32_t finderFlags, int32_t extendedFinderFlags);
  TreeBuilder& setDeviceAndInode(int32_t st_dev, int32_t st_ino);
  TreeBuilder& setLinkCount(uint32_t st_nlink);
  TreeBuilder& setRdev(int32_t st_rdev);
  TreeBuilder& setBlocks(int64_t st_blocks, uint32_t st_blksize);

  std::shared_ptr<Tree> build() const;

 private:
  Tree tree_;
};

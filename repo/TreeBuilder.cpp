/*
 * Fills one private Tree field by field and hands out copies of it. The setters write straight
 * into Tree's private members, which Tree's friend declaration allows, and return the builder so
 * that calls can be chained. Values are taken as given, and one that is never set keeps Tree's own
 * default.
 */
#include "repo/TreeBuilder.h"

TreeBuilder::TreeBuilder() { tree_.treeVersion_ = kTreeVersion; }

// Indexing the map overwrites an entry of the same name, where insert would keep the first one.
TreeBuilder& TreeBuilder::addNode(const std::string& name, std::shared_ptr<Node> node) {
  tree_.nodes_[name] = std::move(node);
  return *this;
}

// Missing entries live in a map of their own, so adding a name here leaves an entry of that name
// in nodes_ as it is.
TreeBuilder& TreeBuilder::addMissingNode(const std::string& name, std::shared_ptr<Node> node) {
  tree_.missingNodes_[name] = std::move(node);
  return *this;
}

TreeBuilder& TreeBuilder::setXattrsBlobKey(std::optional<BlobKey> key, uint64_t xattrsSize) {
  tree_.xattrsBlobKey_ = std::move(key);
  tree_.xattrsSize_ = xattrsSize;
  return *this;
}

TreeBuilder& TreeBuilder::setAclBlobKey(std::optional<BlobKey> key) {
  tree_.aclBlobKey_ = std::move(key);
  return *this;
}

TreeBuilder& TreeBuilder::setOwner(int32_t uid, int32_t gid) {
  tree_.uid_ = uid;
  tree_.gid_ = gid;
  return *this;
}

TreeBuilder& TreeBuilder::setMode(int32_t mode) {
  tree_.mode_ = mode;
  return *this;
}

TreeBuilder& TreeBuilder::setModificationTime(int64_t sec, int64_t nsec) {
  tree_.mtime_sec_ = sec;
  tree_.mtime_nsec_ = nsec;
  return *this;
}

TreeBuilder& TreeBuilder::setStatusChangeTime(int64_t sec, int64_t nsec) {
  tree_.ctime_sec_ = sec;
  tree_.ctime_nsec_ = nsec;
  return *this;
}

TreeBuilder& TreeBuilder::setCreationTime(int64_t sec, int64_t nsec) {
  tree_.createTime_sec_ = sec;
  tree_.createTime_nsec_ = nsec;
  return *this;
}

TreeBuilder& TreeBuilder::setFlags(int64_t flags) {
  tree_.flags_ = flags;
  return *this;
}

TreeBuilder& TreeBuilder::setFinderFlags(int32_t finderFlags, int32_t extendedFinderFlags) {
  tree_.finderFlags_ = finderFlags;
  tree_.extendedFinderFlags_ = extendedFinderFlags;
  return *this;
}

TreeBuilder& TreeBuilder::setDeviceAndInode(int32_t st_dev, int32_t st_ino) {
  tree_.st_dev_ = st_dev;
  tree_.st_ino_ = st_ino;
  return *this;
}

TreeBuilder& TreeBuilder::setLinkCount(uint32_t st_nlink) {
  tree_.st_nlink_ = st_nlink;
  return *this;
}

TreeBuilder& TreeBuilder::setRdev(int32_t st_rdev) {
  tree_.st_rdev_ = st_rdev;
  return *this;
}

TreeBuilder& TreeBuilder::setBlocks(int64_t st_blocks, uint32_t st_blksize) {
  tree_.st_blocks_ = st_blocks;
  tree_.st_blksize_ = st_blksize;
  return *this;
}

// Copies tree_, so later setter calls don't reach a tree already handed out. The maps are copied
// with their pointers, not their Nodes: the builder and its trees share the same Node objects.
std::shared_ptr<Tree> TreeBuilder::build() const { return std::make_shared<Tree>(tree_); }

#pragma once
// One folder entry of a tree record: a file, a symbolic link (whose data
// blobs hold the link's target) or a subfolder (whose single data key names
// its tree). Attributes are the entry's stored stat fields and Finder
// metadata.
//
// Immutable once built; may be shared by several threads for reading.
// Errors are in Tree::errorDomain() ("TreeErrorDomain").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "repo/BlobKey.h"

class Node {
 public:
  // Reads one node record as `treeVersion` laid it out. A data key whose
  // SHA-1 is absent fails with -1 "Node dataBlobKey is nil!"; a key count
  // larger than the remaining bytes could hold fails with -28 before any key
  // is read; a short stream gives the stream's error. Null on failure.
  static std::shared_ptr<Node> createWithInputStream(BufferedInputStream& is, int32_t treeVersion, Error* error);

  // A file or link node: isTree false, treeVersion 22.
  Node(std::vector<BlobKey> dataBlobKeys, uint64_t uncompressedDataSize, std::optional<BlobKey> xattrsBlobKey,
       uint64_t xattrsSize, std::optional<BlobKey> aclBlobKey, int32_t uid, int32_t gid, int32_t mode,
       int64_t mtime_sec, int64_t mtime_nsec, int64_t flags, int32_t st_dev, int32_t st_ino, uint32_t st_nlink,
       int32_t st_rdev, int64_t ctime_sec, int64_t ctime_nsec, int64_t st_blocks, uint32_t st_blksize,
       int32_t finderFlags, int32_t extendedFinderFlags, std::optional<std::string> finderFileType,
       std::optional<std::string> finderFileCreator, int64_t createTime_sec, int64_t createTime_nsec,
       bool isFileExtensionHidden);
  // A subfolder node: isTree true, treeVersion 22, its one key the tree's,
  // every attribute 0 and no xattrs or ACL key.
  Node(BlobKey treeBlobKey, bool treeContainsMissingItems, uint64_t uncompressedDataSize);

  // Appends the version-22 record. All data keys must share one compression
  // type (asserted).
  void writeToData(Data& to) const;

  // Reads the compression fields of a tree or node record: `count` Booleans
  // (true = gzip) in versions 12 to 18, `count` Int32 types from 19; all 0
  // before 12.
  static bool readCompressionTypes(BufferedInputStream& is, int32_t treeVersion, int32_t* types, size_t count,
                                   Error* error);

  // The subfolder's tree key: the first data key; none when the record held
  // none. Only for subfolder nodes (asserted: "must be a Tree").
  std::optional<BlobKey> treeBlobKey() const;

  int32_t treeVersion() const { return treeVersion_; }
  bool isTree() const { return isTree_; }
  bool treeContainsMissingItems() const { return treeContainsMissingItems_; }
  uint64_t uncompressedDataSize() const { return uncompressedDataSize_; }
  const std::vector<BlobKey>& dataBlobKeys() const { return dataBlobKeys_; }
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
  const std::optional<std::string>& finderFileType() const { return finderFileType_; }
  const std::optional<std::string>& finderFileCreator() const { return finderFileCreator_; }
  bool isFileExtensionHidden() const { return isFileExtensionHidden_; }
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

  // Every field but treeContainsMissingItems and isFileExtensionHidden.
  bool isEqual(const Node& other) const;
  bool operator==(const Node& other) const { return isEqual(other); }
  // From the data key list and treeVersion.
  size_t hash() const;

 private:
  Node() = default;

  int32_t treeVersion_ = 22;
  bool isTree_ = false;
  bool treeContainsMissingItems_ = false;
  uint64_t uncompressedDataSize_ = 0;
  std::vector<BlobKey> dataBlobKeys_;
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
  std::optional<std::string> finderFileType_;
  std::optional<std::string> finderFileCreator_;
  bool isFileExtensionHidden_ = false;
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
};

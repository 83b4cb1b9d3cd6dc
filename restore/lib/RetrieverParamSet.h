#pragma once
// The one record that tells retriever what to restore, from where, to where
// and as whom. The parent writes it to retriever's standard input right after
// reading the process id; retriever reads it once and keeps it unchanged.
//
// Layout, in the binary field encoding: the backup set's stream form; the
// commit key (full blob-key layout); String root item name; Int32 tree
// version; Int32 tree-key compression type; the tree key (in the layout its
// tree version selects); String node name (absent: the whole tree); Int64
// target uid; Int64 target gid; Boolean use-target-ids; String destination
// path; UInt32 log level.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "repo/BlobKey.h"
#include "repo/Bucket.h"

class RetrieverParamSet {
 public:
  // Reads a record; null with the first failing field's error. Nothing is
  // read past the failing field.
  static std::shared_ptr<RetrieverParamSet> create(BufferedInputStream& bis, Error* error);

  // The parent's side.
  RetrieverParamSet(std::shared_ptr<Bucket> bucket, BlobKey commitBlobKey, std::string rootItemName,
                    int32_t treeVersion, BlobKey treeBlobKey, std::optional<std::string> nodeName,
                    uint32_t targetUID, uint32_t targetGID, bool useTargetUIDAndGID,
                    std::string destinationPath, uint32_t logLevel);

  // Writes the record; false with the stream's error at the first field that
  // fails. The tree key is written in the layout that the record's tree
  // version selects, the layout the reader takes it in.
  bool writeTo(BufferedOutputStream& bos, Error* error) const;

  const std::shared_ptr<Bucket>& bucket() const { return bucket_; }
  const BlobKey& commitBlobKey() const { return *commitBlobKey_; }
  const std::string& rootItemName() const { return rootItemName_; }
  const BlobKey& treeBlobKey() const { return *treeBlobKey_; }
  const std::optional<std::string>& nodeName() const { return nodeName_; }
  uint32_t targetUID() const { return targetUID_; }
  uint32_t targetGID() const { return targetGID_; }
  bool useTargetUIDAndGID() const { return useTargetUIDAndGID_; }
  const std::string& destinationPath() const { return destinationPath_; }
  uint32_t logLevel() const { return logLevel_; }

 private:
  RetrieverParamSet() = default;

  std::shared_ptr<Bucket> bucket_;
  std::optional<BlobKey> commitBlobKey_;
  std::string rootItemName_;
  int32_t treeVersion_ = 0;  // the writer's; not kept by the reader
  std::optional<BlobKey> treeBlobKey_;
  std::optional<std::string> nodeName_;
  uint32_t targetUID_ = 0;
  uint32_t targetGID_ = 0;
  bool useTargetUIDAndGID_ = false;
  std::string destinationPath_;
  uint32_t logLevel_ = 0;
};

/*
 * Keeps one pack builder open at a time, fills it through writeData() and replaces it after each
 * commit. A caller must end with commitMutablePack(), or the objects in the last builder are never
 * stored.
 */
#include "repo/S3PackOutputStream.h"

#include "keelson/shared/Log.h"
#include "repo/PackSet.h"
#include "repo/StorageType.h"

S3PackOutputStream::S3PackOutputStream(Depot& depot, std::string packSetName)
    : depot_(depot),
      packSetName_(std::move(packSetName)),
      packBuilder_(std::make_unique<PackBuilder>(depot_, kStorageTypeS3, packSetName_, packBuilderBuffer_,
                                                 false)) {}

bool S3PackOutputStream::writeData(const Data& data, const std::string& sha1, Error* error) {
  if (addedSHA1s_.count(sha1)) return true;
  packBuilder_->addData(data, sha1);
  addedSHA1s_.insert(sha1);
  // Tested after the add, so a pack may pass the limit by its last object.
  if (packBuilder_->size() > PackSet::maxPackFileSizeMB * 1000000) {
    VTLogDebug("mutable pack is full for pack set %@", packSetName_);
    return commitMutablePack(error);
  }
  return true;
}

bool S3PackOutputStream::commitMutablePack(Error* error) {
  if (!packBuilder_->isModified()) return true;
  VTLogDetail("committing mutable pack (%lu entries) for pack set %@",
              static_cast<unsigned long>(packBuilder_->sha1s().size()), packSetName_);
  std::optional<PackId> packId = packBuilder_->commit(error);
  if (!packId) return false;
  VTLogInfo("rewriter: new pack: %@", *packId);
  writtenPackIds_.insert(*packId);
  // The old builder goes first because both use packBuilderBuffer_; assignment alone would
  // construct the new one while the old one still lived.
  packBuilder_.reset();
  packBuilder_ = std::make_unique<PackBuilder>(depot_, kStorageTypeS3, packSetName_, packBuilderBuffer_, false);
  return true;
}

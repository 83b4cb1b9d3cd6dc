#pragma once
// One move of a backup set's head, as read from its reflog file: the old
// and new head commits' keys, whether the history was rewritten, and the
// trees pack that holds the new head commit. Keys read from a reflog get
// storage type 1 and compression 0. Immutable once made.
#include <memory>
#include <optional>
#include <string>

#include "keelson/plist/DictNode.h"
#include "keelson/shared/Date.h"
#include "repo/BlobKey.h"

class ReflogEntry {
 public:
  // `reflogId` is the file name (seconds since 2001 as text), `plist` the
  // file's dictionary. An old-head SHA-1 that cannot make a key, or a
  // missing or bad new-head SHA-1, fails with BlobKey's errors; a missing
  // Boolean counts as false and a missing pack SHA-1 as none. Null on
  // failure.
  static std::shared_ptr<ReflogEntry> createWithId(const std::string& reflogId, const DictNode& plist,
                                                   Error* error);

  const Date& createdDate() const { return createdDate_; }
  const std::string& reflogId() const { return reflogId_; }
  const std::optional<BlobKey>& oldHeadBlobKey() const { return oldHeadBlobKey_; }
  const BlobKey& newHeadBlobKey() const { return *newHeadBlobKey_; }
  bool isRewrite() const { return isRewrite_; }
  const std::optional<std::string>& packSHA1() const { return packSHA1_; }

 private:
  ReflogEntry() = default;

  Date createdDate_;
  std::string reflogId_;
  std::optional<BlobKey> oldHeadBlobKey_;
  std::optional<BlobKey> newHeadBlobKey_;  // always set once made
  bool isRewrite_ = false;
  std::optional<std::string> packSHA1_;
};

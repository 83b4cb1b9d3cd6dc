/*
 * Holds the account, file name and file id of one deletion.
 */
#pragma once
// POST <API URL>/b2api/v1/b2_delete_file_version {"fileName", "fileId"},
// through the request loop.
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2DeleteFileVersionRequest {
 public:
  // Takes its arguments by value and moves them into const members, so the request stays the same
  // across repeated attempts.
  B2DeleteFileVersionRequest(B2Account account, std::string relativePathWithinBucket, std::string fileId)
      : account_(std::move(account)), relativePath_(std::move(relativePathWithinBucket)), fileId_(std::move(fileId)) {}

  bool deleteFileVersionWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) const;
  // One exchange with a config the caller already has; the loop version calls it for each attempt.
  bool deleteFileVersionOnceWithB2Config(const B2Config& config, Error* error) const;

 private:
  const B2Account account_;
  const std::string relativePath_;
  const std::string fileId_;
};

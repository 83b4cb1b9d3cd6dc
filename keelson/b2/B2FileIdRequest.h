#pragma once
// Finds the id of the file of one exact name in a bucket, for a delete
// that was given none: POST <API URL>/b2api/v1/b2_list_file_names
// {"bucketId", "startFileName": the name, "prefix": the name,
// "maxFileCount": 1}, through the request loop. The one entry answered
// must carry exactly that name and a string "fileId"; otherwise -2 "%@ not
// found" (the name), the code by which removals know a missing file.
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2FileIdRequest {
 public:
  B2FileIdRequest(B2Account account, std::string bucketId, std::string relativePathWithinBucket)
      : account_(std::move(account)), bucketId_(std::move(bucketId)), relativePath_(std::move(relativePathWithinBucket)) {}

  std::optional<std::string> fileIdWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                Error* error) const;
  // One exchange; true when the service answered, with `*fileId` the id
  // found or left empty: a missing file is an answer here, so the loop does
  // not retry it.
  bool fileIdOnceWithB2Config(const B2Config& config, std::optional<std::string>* fileId, Error* error) const;

 private:
  const B2Account account_;
  const std::string bucketId_;
  const std::string relativePath_;
};

#pragma once
// POST <API URL>/b2api/v1/b2_get_upload_url {"bucketId"}: an upload URL of
// the bucket and its own token, through the request loop.
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/b2/B2UploadConfig.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2GetUploadConfigRequest {
 public:
  B2GetUploadConfigRequest(B2Account account, std::string bucketId)
      : account_(std::move(account)), bucketId_(std::move(bucketId)) {}

  std::optional<B2UploadConfig> b2UploadConfigWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                           Error* error) const;
  // An answer without "uploadUrl" or "authorizationToken" as strings fails
  // with -1 "upload URL answer has no %@".
  std::optional<B2UploadConfig> b2UploadConfigOnceWithB2Config(const B2Config& config, Error* error) const;

 private:
  const B2Account account_;
  const std::string bucketId_;
};

#pragma once
// POST <API URL>/b2api/v1/b2_create_bucket {"accountId" (the
// authorization's), "bucketName", "bucketType": "allPrivate", and with
// keepOnlyLastVersion "lifecycleRules": [{"daysFromHidingToDeleting": 1,
// "daysFromUploadingToHiding": null, "fileNamePrefix": ""}]}, through the
// request loop.
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2CreateBucketRequest {
 public:
  B2CreateBucketRequest(B2Account account, std::string bucketName, bool keepOnlyLastVersion)
      : account_(std::move(account)), bucketName_(std::move(bucketName)), keepOnlyLastVersion_(keepOnlyLastVersion) {}

  bool createBucketWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) const;
  bool createBucketOnceWithB2Config(const B2Config& config, Error* error) const;

 private:
  const B2Account account_;
  const std::string bucketName_;
  const bool keepOnlyLastVersion_;
};

#pragma once
// GET <API URL>/b2api/v1/b2_list_buckets?accountId=<escaped account id>,
// through the request loop. The service refuses an unfiltered listing to a
// key restricted to one bucket, so the listing then asks for that bucket
// ("&bucketId="), and a lookup by name of an unrestricted key asks for the
// name ("&bucketName="); a plain listing of an unrestricted key sends
// neither.
#include <optional>
#include <string>
#include <vector>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Bucket.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2ListBucketsRequest {
 public:
  explicit B2ListBucketsRequest(B2Account account, std::optional<std::string> bucketName = std::nullopt)
      : account_(std::move(account)), bucketName_(std::move(bucketName)) {}

  std::optional<std::vector<B2Bucket>> b2BucketsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                             Error* error) const;
  std::optional<std::vector<B2Bucket>> b2BucketsOnceWithB2Config(const B2Config& config, Error* error) const;

 private:
  const B2Account account_;
  const std::optional<std::string> bucketName_;
};

/*
 * Asks for the account's buckets, narrowed by at most one filter, and leaves turning the body into
 * buckets to B2Bucket. The request loop supplies API URL, account id and token through the
 * B2Config of each attempt.
 */
#include "keelson/b2/B2ListBucketsRequest.h"

#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

std::optional<std::vector<B2Bucket>> B2ListBucketsRequest::b2BucketsOnceWithB2Config(const B2Config& config,
                                                                                    Error* error) const {
  std::string url = config.apiUrlString() + "/b2api/v1/b2_list_buckets?accountId=" +
                    stringByEscapingURLCharacters(config.accountId());
  // The key's restriction wins over the name: for a restricted key bucketName_ is not sent, so the
  // answer can hold a bucket of another name and a lookup must compare names itself.
  if (config.allowedBucketId()) {
    url += "&bucketId=" + stringByEscapingURLCharacters(*config.allowedBucketId());
  } else if (bucketName_) {
    url += "&bucketName=" + stringByEscapingURLCharacters(*bucketName_);
  }
  std::optional<Data> body = B2Exchange::perform(url, "GET", config.authorizationToken(), {}, nullptr, nullptr, false, error);
  if (!body) return std::nullopt;
  return B2Bucket::bucketsWithJSONData(*body, error);
}

std::optional<std::vector<B2Bucket>> B2ListBucketsRequest::b2BucketsWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate, Error* error) const {
  VTLogDebug("b2 list-buckets");
  std::optional<std::vector<B2Bucket>> result;
  B2RequestLoop::run(
      account_, delegate, "b2 list-buckets API call failed: %@",
      [&](const B2Config& config, Error* e) {
        result = b2BucketsOnceWithB2Config(config, e);
        return result.has_value();
      },
      {}, error);
  // Holds a value only after a successful attempt, since each attempt overwrites it; an empty
  // vector still counts as success.
  return result;
}

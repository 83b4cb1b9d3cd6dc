// The B2 answers the client reads whole, without paging: the account
// authorization (B2Config over b2_authorize_account's JSON) and the bucket
// list (b2_list_buckets), both from the same input; and the input's first
// line as a "Retry-After" header text.
#include <string>

#include "keelson/b2/B2Bucket.h"
#include "keelson/b2/B2Config.h"
#include "keelson/b2/B2ErrorResult.h"
#include "keelson/b2/B2JSON.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Data body = fuzzsupport::bytes(data, size);
  Error error;
  if (std::optional<nlohmann::json> json = B2JSON::parseObject(body, "b2_authorize_account answer", &error)) {
    if (std::optional<B2Config> config = B2Config::create(std::move(*json), &error)) {
      (void)config->allowedBucketName();
    }
  }
  (void)error.fullDescription();
  Error bucketsError;
  if (std::optional<std::vector<B2Bucket>> buckets = B2Bucket::bucketsWithJSONData(body, &bucketsError)) {
    for (const B2Bucket& bucket : *buckets) (void)bucket.bucketName();
  } else {
    (void)bucketsError.fullDescription();
  }
  const std::string text(body.begin(), body.end());
  (void)B2ErrorResult::integerValue(text.substr(0, text.find('\n')));
  return 0;
}

/*
 * Creates a private bucket by posting a JSON body that each attempt builds afresh, since the
 * account id in it comes from the config the request loop passes to that attempt.
 */
#include "keelson/b2/B2CreateBucketRequest.h"

#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Log.h"

bool B2CreateBucketRequest::createBucketOnceWithB2Config(const B2Config& config, Error* error) const {
  VTLogDebug("creating bucket");
  nlohmann::json request{{"accountId", config.accountId()}, {"bucketName", bucketName_}, {"bucketType", "allPrivate"}};
  if (keepOnlyLastVersion_) {
    // The braces make an array of one rule, and the string-first pairs inside make that rule an
    // object; nullptr is written as JSON null, so the member is present rather than left out.
    request["lifecycleRules"] = nlohmann::json::array(
        {{{"daysFromHidingToDeleting", 1}, {"daysFromUploadingToHiding", nullptr}, {"fileNamePrefix", ""}}});
  }
  std::optional<Data> body = B2JSON::write(request, error);
  if (!body) return false;
  // Only success counts here: the answer's body is dropped without being parsed.
  return B2Exchange::perform(config.apiUrlString() + "/b2api/v1/b2_create_bucket", "POST",
                             config.authorizationToken(), {{"Content-Length", stringWithFormat("%lu", body->size())}},
                             &*body, nullptr, false, error)
      .has_value();
}

bool B2CreateBucketRequest::createBucketWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                     Error* error) const {
  VTLogDebug("b2 create-bucket '%@'", bucketName_);
  return B2RequestLoop::run(
      account_, delegate, "b2 create-bucket API call failed: %@",
      [&](const B2Config& config, Error* e) { return createBucketOnceWithB2Config(config, e); }, {}, error);
}

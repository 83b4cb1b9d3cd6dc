/*
 * Fetches an upload URL with its token by posting the bucket id under the account's own
 * authorization. The request loop lends a B2Config to each attempt, and the attempt hands its
 * outcome back twice: as a bool that steers the loop and in a captured variable that becomes the
 * return value.
 */
#include "keelson/b2/B2GetUploadConfigRequest.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Log.h"

std::optional<B2UploadConfig> B2GetUploadConfigRequest::b2UploadConfigOnceWithB2Config(const B2Config& config,
                                                                                      Error* error) const {
  VTLogDebug("requesting upload url");
  std::optional<Data> request = B2JSON::write(nlohmann::json{{"bucketId", bucketId_}}, error);
  if (!request) return std::nullopt;
  std::optional<Data> body =
      B2Exchange::perform(config.apiUrlString() + "/b2api/v1/b2_get_upload_url", "POST", config.authorizationToken(),
                          {{"Content-Type", "application/json"}}, &*request, nullptr, false, error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = B2JSON::parseObject(*body, "b2_get_upload_url answer", error);
  if (!json) return std::nullopt;
  std::optional<std::string> url = B2JSON::string(*json, "uploadUrl");
  std::optional<std::string> token = B2JSON::string(*json, "authorizationToken");
  // Missing and non-string members are treated alike. The URL is tested first, so an answer
  // lacking both is reported as having no uploadUrl.
  if (!url || !token) {
    setError(error, Error::make(B2::errorDomain(), -1, "upload URL answer has no %@",
                                url ? "authorizationToken" : "uploadUrl"));
    return std::nullopt;
  }
  return B2UploadConfig(std::move(*url), std::move(*token));
}

std::optional<B2UploadConfig> B2GetUploadConfigRequest::b2UploadConfigWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate, Error* error) const {
  std::optional<B2UploadConfig> result;
  B2RequestLoop::run(
      account_, delegate, "b2 get-upload-config API call failed: %@",
      [&](const B2Config& config, Error* e) {
        // Each attempt overwrites result, so a failed one leaves it empty. It also stays empty
        // when no B2Config could be acquired, which is why run()'s own bool is not needed.
        result = b2UploadConfigOnceWithB2Config(config, e);
        return result.has_value();
      },
      {}, error);
  return result;
}

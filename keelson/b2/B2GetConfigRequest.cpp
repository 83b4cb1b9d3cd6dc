/*
 * Trades the account's key id and application key for a B2Config. One exchange takes the answer
 * from HTTP body to JSON object to B2Config, and the first step that fails ends it; the other
 * method repeats that exchange. It loops by itself because B2RequestLoop::run() needs a B2Config
 * before its first attempt.
 */
#include "keelson/b2/B2GetConfigRequest.h"

#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

std::optional<B2Config> B2GetConfigRequest::b2ConfigOnce(Error* error) const {
  VTLogDebug("requesting authorization token");
  const std::string credentials = account_.keyId + ":" + account_.key;
  const std::string url = "https://" + account_.authorizationHost + "/b2api/v1/b2_authorize_account";
  std::optional<Data> body = B2Exchange::perform(url, "GET", "Basic " + encodeBase64(Data(credentials.begin(), credentials.end())),
                                                 {}, nullptr, nullptr, false, error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = B2JSON::parseObject(*body, "b2_authorize_account answer", error);
  if (!json) return std::nullopt;
  return B2Config::create(std::move(*json), error);
}

std::optional<B2Config> B2GetConfigRequest::b2ConfigWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                                 Error* error) const {
  VTLogDebug("b2 get-config");
  Error e;
  RequestRetryLimit limit;
  for (int r = 1;; ++r) {
    if (std::optional<B2Config> config = b2ConfigOnce(&e)) return config;
    // The transient test comes first, so a lasting failure neither asks the delegate nor sleeps.
    // shouldRetry() may put the delegate's error into e, and the caller then gets that one.
    if (!isTransientError(e) || !B2RequestLoop::shouldRetry(r, limit, delegate, &e)) break;
  }
  VTLogDebug("b2 get-config API call failed: %@", e.description());
  setError(error, std::move(e));
  return std::nullopt;
}

/*
 * Binds the shared Google request code to Drive. create() checks path and query before it builds a
 * URL, and the overrides are called back while data() runs: the token cache is read at the start
 * of each attempt, written after a grant, and a failed answer is turned into an error here. The
 * cache is reached by refresh token through the shared factory, so requests of one account can
 * reuse each other's access token.
 */
#include "keelson/googledrive/GoogleDriveRequest.h"

#include "keelson/googledrive/GoogleDriveErrorResult.h"
#include "keelson/googledrive/GoogleDriveFactory.h"
#include "keelson/http/URLConnection.h"
#include "keelson/shared/ErrorExtra.h"

namespace {

// The retry rules compare an error's domain with this one, so the error mapping and kRules must
// name the same domain.
constexpr const char* kDomain = GoogleDriveErrorResult::kErrorDomain;

// Filled by position, so the order must follow the fields of GoogleRequestRules. The retry
// policies keep a reference to the rules, which the static lifetime here satisfies.
const GoogleRequestRules kRules{
    kDomain,
    "requested failed and no retry requested: %@ %@: %@",
    /*retriesRateLimitRefusal=*/true,
    /*alwaysSendsContentLength=*/true,
    /*logsTokenRequest=*/false,
    "Kiv access to Google Drive account '%@' was revoked",
    "Kiv Access to this Google Drive account was revoked",
    "Google Drive token response has no access_token",
    /*logsTokenExpiry=*/true,
};

}  // namespace

std::unique_ptr<GoogleDriveRequest> GoogleDriveRequest::create(const std::optional<std::string>& emailAddress,
                                                               const std::string& method, const std::string& path,
                                                               const std::optional<std::string>& queryString,
                                                               const std::string& refreshToken,
                                                               DataTransferDelegate* dataTransferDelegate,
                                                               TargetConnectionDelegate* targetConnectionDelegate,
                                                               Error* error) {
  if (!checkQueryString(kDomain, queryString, error)) return nullptr;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
  // "/files" is refused.
  if (path.rfind("/upload/drive/v3", 0) != 0 && path.rfind("/drive/v3", 0) != 0) {
    setError(error, Error(kDomain, -1, "path must begin with /upload/drive/v3 or /drive/v3"));
    return nullptr;
  }
  std::optional<URL> url = apiURL(kDomain, path, queryString, error);
  if (!url) return nullptr;
  return std::make_unique<GoogleDriveRequest>(emailAddress, method, *url, refreshToken, dataTransferDelegate,
                                              targetConnectionDelegate);
}

GoogleDriveRequest::GoogleDriveRequest(std::optional<std::string> emailAddress, std::string method, URL url,
                                       std::string refreshToken, DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* targetConnectionDelegate)
    : GoogleRequest(kRules, std::move(emailAddress), std::move(method), std::move(url), dataTransferDelegate,
                    targetConnectionDelegate),
      refreshToken_(std::move(refreshToken)) {}

// Without an e-mail address, a revoked grant is reported with the text that names no account.
std::unique_ptr<GoogleDriveRequest> GoogleDriveRequest::createWithGetURL(
    const URL& url, const std::string& refreshToken, DataTransferDelegate* dataTransferDelegate,
    TargetConnectionDelegate* targetConnectionDelegate) {
  return std::make_unique<GoogleDriveRequest>(std::nullopt, "GET", url, refreshToken, dataTransferDelegate,
                                              targetConnectionDelegate);
}

// Read anew for each attempt, which is how a retry after a 401 picks up the token stored in
// between.
std::optional<std::string> GoogleDriveRequest::cachedAccessToken() {
  return GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveAccessTokenForRefreshToken(refreshToken_);
}

void GoogleDriveRequest::storeAccessToken(const std::string& accessToken) {
  GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveDidChangeAccessToken(accessToken, refreshToken_);
}

Error GoogleDriveRequest::errorForResponse(const std::string& action, const ServiceResponse& response) {
  return GoogleDriveErrorResult(action, response.body, response.contentType(), response.statusCode).error();
}

std::optional<std::string> GoogleDriveRequest::requestAccessTokenOnce(Error* error) {
  return refreshTokenGrantOnce(refreshToken_, error);
}

// Sends a made-up refusal through the same mapping as a real one. Status 403 gives the forbidden
// code and the message becomes the description, the two things the retry rules look for, so the
// result counts as a rate-limit refusal and not as a lack of permission.
std::optional<Data> GoogleDriveRequest::rateLimitExceededOnce(Error* error) {
  static const char* kBody =
      "{\"error\":{\"errors\":[{\"domain\":\"usageLimits\",\"reason\":\"rateLimitExceeded\","
      "\"message\":\"Rate Limit Exceeded\"}],\"code\":403,\"message\":\"Rate Limit Exceeded\"}}";
  const std::string text(kBody);
  setHTTPResponseCode(403);
  setError(error, GoogleDriveErrorResult(method() + " " + URLConnection::loggableURLText(url()),
                                         Data(text.begin(), text.end()), std::string("application/json"), 403)
                      .error());
  return std::nullopt;
}

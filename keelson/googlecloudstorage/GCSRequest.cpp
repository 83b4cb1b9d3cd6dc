/*
 * Gives the general GoogleRequest what is particular to Cloud Storage: the rules and message
 * texts, the access token cache, the reading of failed answers and the two ways of getting a
 * token. create() checks the query and builds the URL before constructing; createWithGetURL()
 * starts from a finished URL. Tokens are looked up and stored in the shared factory under the
 * request's own credentials, so separate requests can use the same one.
 */
#include "keelson/googlecloudstorage/GCSRequest.h"

#include "keelson/googlecloudstorage/GCSErrorResult.h"
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/googlecloudstorage/GoogleCloudStorageFactory.h"
#include "keelson/jwt/GoogleJWT.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

constexpr const char* kDomain = GCSErrorResult::kErrorDomain;

// The values are matched to the fields of GoogleRequestRules by position. Several neighbours have
// the same type, so swapping two texts or two flags would still compile; the order must follow the
// struct. The "%@" places are filled in later and their number and order must be kept.
const GoogleRequestRules kRules{
    kDomain,
    "request failed and no retry requested: %@ %@: %@",
    /*retriesRateLimitRefusal=*/false,
    /*alwaysSendsContentLength=*/false,
    /*logsTokenRequest=*/true,
    "Kiv access to Google Cloud Storage account '%@' was revoked",
    "Kiv Access to this Google Cloud Storage account was revoked",
    "Google Cloud Storage token response has no access_token",
    /*logsTokenExpiry=*/false,
};

}  // namespace

std::unique_ptr<GCSRequest> GCSRequest::create(const std::optional<std::string>& emailAddress,
                                               const std::string& method, const std::string& path,
                                               const std::optional<std::string>& queryString,
                                               const std::optional<std::string>& privateKeyPEM,
                                               const std::optional<std::string>& refreshToken,
                                               DataTransferDelegate* dataTransferDelegate,
                                               TargetConnectionDelegate* targetConnectionDelegate, Error* error) {
  // Both checks run before an object exists, so a bad query or path returns null with the error
  // set and nothing is sent. The credentials are not looked at here.
  if (!checkQueryString(kDomain, queryString, error)) return nullptr;
  std::optional<URL> url = apiURL(kDomain, path, queryString, error);
  if (!url) return nullptr;
  return std::make_unique<GCSRequest>(emailAddress, method, *url, privateKeyPEM, refreshToken, dataTransferDelegate,
                                      targetConnectionDelegate);
}

GCSRequest::GCSRequest(std::optional<std::string> emailAddress, std::string method, URL url,
                       std::optional<std::string> privateKeyPEM, std::optional<std::string> refreshToken,
                       DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* targetConnectionDelegate)
    : GoogleRequest(kRules, std::move(emailAddress), std::move(method), std::move(url), dataTransferDelegate,
                    targetConnectionDelegate),
      privateKeyPEM_(std::move(privateKeyPEM)),
      refreshToken_(std::move(refreshToken)) {}

// The URL is used as given, without the query check and path building of create(). There is no
// error parameter because nothing here reports a failure.
std::unique_ptr<GCSRequest> GCSRequest::createWithGetURL(const URL& url, const std::optional<std::string>& privateKeyPEM,
                                                         const std::optional<std::string>& refreshToken,
                                                         DataTransferDelegate* dataTransferDelegate,
                                                         TargetConnectionDelegate* targetConnectionDelegate) {
  return std::make_unique<GCSRequest>(std::nullopt, "GET", url, privateKeyPEM, refreshToken, dataTransferDelegate,
                                      targetConnectionDelegate);
}

// Looks up by the same pair of refresh token and private key that storeAccessToken() passes; the
// two calls must keep using the same pair, or a stored token would not be found again.
std::optional<std::string> GCSRequest::cachedAccessToken() {
  return GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageAccessTokenForRefreshToken(
      refreshToken_, privateKeyPEM_);
}

void GCSRequest::storeAccessToken(const std::string& accessToken) {
  GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageDidChangeAccessToken(
      accessToken, refreshToken_, privateKeyPEM_);
}

// The path in the 404 message comes from the request's URL, so it names the object asked for;
// other statuses go through GCSErrorResult, which prefers the error in the body.
Error GCSRequest::errorForResponse(const std::string& action, const ServiceResponse& response) {
  // Every 404, whatever its body, so that the adapter reads it as "not found".
  if (response.statusCode == 404) return Error::make(kDomain, kErrorNotFound, "%@ not found", url().path());
  return GCSErrorResult(action, response.body, response.contentType(), response.statusCode).error();
}

std::optional<std::string> GCSRequest::grantAccessTokenOnce(Error* error) {
  // The private key wins when both credentials are present. With neither, the refresh grant is
  // tried with an empty token. This choice is also what makes the dereference of privateKeyPEM_ in
  // requestAccessTokenWithPrivateKey() valid, so that method must not be called without a key.
  return privateKeyPEM_ ? requestAccessTokenWithPrivateKey(error) : requestAccessTokenWithRefreshToken(error);
}

std::optional<std::string> GCSRequest::requestAccessTokenWithPrivateKey(Error* error) {
  // A new token request is built with the current time on each call, because a signed JWT is valid
  // for a limited period and an old one would be refused.
  GoogleJWT jwt(GoogleCloudStorage::oauthScope(), emailAddress().value_or(""), *privateKeyPEM_, Date::now());
  return jwt.accessToken(error);
}

std::optional<std::string> GCSRequest::requestAccessTokenWithRefreshToken(Error* error) {
  // Makes a single attempt through the base class; its result or error is passed on unchanged.
  return refreshTokenGrantOnce(refreshToken_.value_or(""), error);
}

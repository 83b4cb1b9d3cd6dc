#pragma once
// One call to the Cloud Storage JSON interface, version 1: the twin of
// GoogleDriveRequest with these differences:
// - tokens come from the service-account assertion (GoogleJWT) when the
//   request has a private key, else from the refresh-token grant; they are
//   cached in GoogleCloudStorageFactory under the refresh token, or the key
//   when there is none;
// - "Content-Length" goes only with a body, "0" for an empty one (a GET
//   without a body carries none);
// - every 404 is -2 "%@ not found" (the URL's path), whatever the body;
// - 500 and 429 are retried without asking and with a pause; there is no
//   rate-limit text rule;
// - errors of the assertion grant ("GoogleJWTErrorDomain") are not counted
//   and only transport failures of it are retried, with consent.
// Failures in "GoogleCloudStorageErrorDomain" are counted; the 7th ends
// the call.
//
// The exchange and both loops are GoogleRequest's; this class gives them
// these rules, its token cache, grants and error mapping.
//
// A request serves one call on one thread; the delegates are not owned.
// Tokens, keys and assertions are never logged.
#include <memory>
#include <optional>
#include <string>

#include "keelson/googledrive/GoogleRequest.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class DataTransferDelegate;

class GCSRequest : public GoogleRequest {
 public:
  // "https://" + the API host + path [+ "?" + queryString]; null with -1
  // for a query beginning with "?" or a URL that cannot be built.
  static std::unique_ptr<GCSRequest> create(const std::optional<std::string>& emailAddress, const std::string& method,
                                            const std::string& path, const std::optional<std::string>& queryString,
                                            const std::optional<std::string>& privateKeyPEM,
                                            const std::optional<std::string>& refreshToken,
                                            DataTransferDelegate* dataTransferDelegate,
                                            TargetConnectionDelegate* targetConnectionDelegate, Error* error);
  GCSRequest(std::optional<std::string> emailAddress, std::string method, URL url,
             std::optional<std::string> privateKeyPEM, std::optional<std::string> refreshToken,
             DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* targetConnectionDelegate);
  static std::unique_ptr<GCSRequest> createWithGetURL(const URL& url, const std::optional<std::string>& privateKeyPEM,
                                                      const std::optional<std::string>& refreshToken,
                                                      DataTransferDelegate* dataTransferDelegate,
                                                      TargetConnectionDelegate* targetConnectionDelegate);

  // The assertion grant and the refresh-token grant, one attempt each
  // (requestAccessToken() is the grant with its retries).
  std::optional<std::string> requestAccessTokenWithPrivateKey(Error* error);
  std::optional<std::string> requestAccessTokenWithRefreshToken(Error* error);

  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<std::string>& privateKeyPEM() const { return privateKeyPEM_; }

 protected:
  std::optional<std::string> cachedAccessToken() override;
  void storeAccessToken(const std::string& accessToken) override;
  // The assertion grant when the request has a private key, else the
  // refresh-token grant.
  std::optional<std::string> grantAccessTokenOnce(Error* error) override;
  Error errorForResponse(const std::string& action, const ServiceResponse& response) override;

 private:
  const std::optional<std::string> privateKeyPEM_;
  const std::optional<std::string> refreshToken_;
};

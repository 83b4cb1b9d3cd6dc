#pragma once
// One call to the Cloud Storage JSON interface, version 1: the twin of
// GoogleDriveRequest with these differences:
// - tokens come from the service-account assertion (GoogleJWT) when the
//   request has a private key, else from the refresh-token grant; they are
//   cached in GoogleCloudStorageFactory under the refresh token, or the key
//   when there is none;
// - "Content-Length" goes only with a body (a GET carries none);
// - every 404 is -2 "%@ not found" (the URL's path), whatever the body;
// - 500 and 429 are retried without asking and with a pause; there is no
//   rate-limit text rule;
// - errors of the assertion grant ("GoogleJWTErrorDomain") are not counted
//   and only transport failures of it are retried, with consent.
// Failures in "GoogleCloudStorageErrorDomain" are counted; the 7th ends
// the call.
//
// A request serves one call on one thread; the delegates are not owned.
// Tokens, keys and assertions are never logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class GCSRequest {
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
  GCSRequest(const GCSRequest&) = delete;
  GCSRequest& operator=(const GCSRequest&) = delete;

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  void setRequestHeader(const std::string& value, const std::string& key);

  std::optional<Data> data(Error* error);
  std::optional<Data> dataOnce(Error* error);
  // The grant with its retries; the assertion grant and the refresh-token
  // grant, one attempt each.
  std::optional<std::string> requestAccessToken(Error* error);
  std::optional<std::string> requestAccessTokenWithPrivateKey(Error* error);
  std::optional<std::string> requestAccessTokenWithRefreshToken(Error* error);

  int32_t httpResponseCode() const { return httpResponseCode_; }
  std::optional<std::string> responseHeaderForKey(const std::string& key) const;

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  std::string requestText() const;
  bool tokenGrantFailed() const { return tokenGrantFailed_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<std::string>& privateKeyPEM() const { return privateKeyPEM_; }

 private:
  const std::optional<std::string> emailAddress_;
  const std::string method_;
  const URL url_;
  const std::optional<std::string> privateKeyPEM_;
  const std::optional<std::string> refreshToken_;
  DataTransferDelegate* const dataTransferDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  int32_t httpResponseCode_ = 0;
  bool tokenGrantFailed_ = false;
  HTTPHeaders responseHeaders_;
  const std::shared_ptr<ServiceRequestEnvironment> environment_;
};

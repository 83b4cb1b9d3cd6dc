#pragma once
// One call to the Google Drive interface (version 3): method, full URL,
// optional body and extra headers, the account's refresh token and the
// caller's two delegates. data() fetches or reuses an access token (the
// process-wide GoogleDriveFactory), runs the exchange synchronously on the
// calling thread, maps a failed answer (GoogleDriveErrorResult) and retries:
//
// - "GoogleDriveErrorDomain" -2: fails at once;
// - 401: a new access token is fetched and stored, then at once a retry;
//   a failed grant fails the call with the grant's error;
// - 500 and 429, and a -12 whose description holds "Rate Limit
//   Exceeded": retried without asking;
// - any other transient error (isTransientError): retried only when the
//   TargetConnectionDelegate agrees; its no ends the call with the error it
//   left;
// - anything else fails.
// Failures in "GoogleDriveErrorDomain" are counted; the 7th ends the call.
// A pause (rand() % 1000 / 1000 s plus a base of 1 s that doubles up to
// 16 s) is taken only before retrying an error the classifier calls
// transient.
//
// A request serves one call on one thread; the delegates are not owned and
// must outlive it. Access and refresh tokens are never logged.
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

class GoogleDriveRequest {
 public:
  // "https://" + the API host + path [+ "?" + queryString]. The path must
  // begin with "/upload/drive/v3" or "/drive/v3" and the query may not
  // begin with "?"; callers escape query values themselves. Null with -1 on
  // a bad path, query or URL.
  static std::unique_ptr<GoogleDriveRequest> create(const std::optional<std::string>& emailAddress,
                                                    const std::string& method, const std::string& path,
                                                    const std::optional<std::string>& queryString,
                                                    const std::string& refreshToken,
                                                    DataTransferDelegate* dataTransferDelegate,
                                                    TargetConnectionDelegate* targetConnectionDelegate, Error* error);
  // From a complete URL; never fails.
  GoogleDriveRequest(std::optional<std::string> emailAddress, std::string method, URL url, std::string refreshToken,
                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* targetConnectionDelegate);
  // A "GET" of a complete URL without an e-mail address.
  static std::unique_ptr<GoogleDriveRequest> createWithGetURL(const URL& url, const std::string& refreshToken,
                                                              DataTransferDelegate* dataTransferDelegate,
                                                              TargetConnectionDelegate* targetConnectionDelegate);

  GoogleDriveRequest(const GoogleDriveRequest&) = delete;
  GoogleDriveRequest& operator=(const GoogleDriveRequest&) = delete;

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  void setRequestHeader(const std::string& value, const std::string& key);

  // Runs the request with the retry rules; the body (possibly empty).
  std::optional<Data> data(Error* error);
  // One exchange, no retry.
  std::optional<Data> dataOnce(Error* error);
  // The refresh-token grant with and without its retries.
  std::optional<std::string> requestAccessToken(Error* error);
  std::optional<std::string> requestAccessTokenOnce(Error* error);
  // No exchange: fails with the error of the service's rate-limit refusal
  // (HTTP 403) and sets the status to 403.
  std::optional<Data> rateLimitExceededOnce(Error* error);

  int32_t httpResponseCode() const { return httpResponseCode_; }
  std::optional<std::string> responseHeaderForKey(const std::string& key) const;

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  const std::string& refreshToken() const { return refreshToken_; }
  // "<method> <url>".
  std::string requestText() const;
  // Whether the last dataOnce() failed in its token grant (which has its
  // own retries, so the call's loop does not retry it again).
  bool tokenGrantFailed() const { return tokenGrantFailed_; }

 private:
  const std::optional<std::string> emailAddress_;
  const std::string method_;
  const URL url_;
  const std::string refreshToken_;
  DataTransferDelegate* const dataTransferDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  int32_t httpResponseCode_ = 0;
  bool tokenGrantFailed_ = false;
  HTTPHeaders responseHeaders_;
  const std::shared_ptr<ServiceRequestEnvironment> environment_;
};

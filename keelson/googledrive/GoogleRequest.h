#pragma once
// What a call to a Google JSON interface is, for the Drive and the Cloud
// Storage clients alike (GoogleDriveRequest, GCSRequest): method, full URL,
// optional body and extra headers, the caller's two delegates, the
// exchange, its retry loop and the OAuth refresh-token grant. Each client
// derives from it and says, in a GoogleRequestRules, which of the few
// points where the two differ it takes; the token cache, the grant of an
// attempt and the mapping of a failed answer are its own (the virtual
// operations below).
//
// data() runs dataOnce() in ServiceRetryLoop; after a failure with error E
// the first matching row decides (the client's domain is the rules'
// errorDomain):
// - own domain -2: fails at once;
// - the last dataOnce() failed in its token grant: fails (the grant has
//   had its own retries);
// - the 7th failure in the own domain: fails (GoogleRetryRules);
// - own domain 401: a new access token is fetched with
//   requestAccessToken() and stored, then at once a retry; a failed grant
//   fails the call with the grant's error;
// - own domain 500 or 429, and, when the rules say so, a -12 whose
//   description holds "Rate Limit Exceeded": retried without asking;
// - any other transient error: retried only when the
//   TargetConnectionDelegate agrees;
// - anything else fails.
// A pause is taken only before retrying an error the classifier calls
// transient. requestAccessToken() runs grantAccessTokenOnce() in a loop of
// the same rows without the -2, token-grant and 401 ones, and with a pause
// before every retry.
//
// A request serves one call on one thread; the delegates are not owned and
// must outlive it. Access and refresh tokens are never logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class DataTransferDelegate;

// The points where the Google clients differ; the texts are the client's
// own and must outlive the request (string literals).
struct GoogleRequestRules {
  // The client's error domain: its failures are counted and its -2, 401,
  // 500 and 429 have rows of their own.
  const char* errorDomain;
  // The debug line of a failure that is not retried (method, URL, error).
  const char* noRetryText;
  // Whether a -12 whose description holds "Rate Limit Exceeded" is retried
  // without asking.
  bool retriesRateLimitRefusal;
  // True: "Content-Length" goes last on every request, "0" without a body,
  // overriding an extra header of that name. False: only a request with a
  // body has one ("0" for an empty body), and an extra header of that name
  // is dropped.
  bool alwaysSendsContentLength;
  // Whether requestAccessToken() begins with the debug line "requesting
  // access token".
  bool logsTokenRequest;
  // The refresh-token grant: the descriptions of -26 for "invalid_grant"
  // with the e-mail address (one %@) and without one, and of a 200 answer
  // without "access_token"; whether "expires_in" goes to the debug log.
  const char* revokedAccountText;
  const char* revokedText;
  const char* noAccessTokenText;
  bool logsTokenExpiry;
};

class GoogleRequest {
 public:
  virtual ~GoogleRequest() = default;
  GoogleRequest(const GoogleRequest&) = delete;
  GoogleRequest& operator=(const GoogleRequest&) = delete;

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  // Adds or replaces an extra header.
  void setRequestHeader(const std::string& value, const std::string& key);

  // Runs the request with the retry rules; the body (possibly empty).
  std::optional<Data> data(Error* error);
  // One exchange, no retry: the cached access token, or one from
  // requestAccessToken() (stored), then "Host", "Date", the extra headers,
  // "Authorization: Bearer <token>" and "Content-Length" as the rules say.
  std::optional<Data> dataOnce(Error* error);
  // The token grant with its retries.
  std::optional<std::string> requestAccessToken(Error* error);

  int32_t httpResponseCode() const { return httpResponseCode_; }
  std::optional<std::string> responseHeaderForKey(const std::string& key) const;

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  // "<method> <url>".
  std::string requestText() const;
  // Whether the last dataOnce() failed in its token grant (which has its
  // own retries, so the call's loop does not retry it again).
  bool tokenGrantFailed() const { return tokenGrantFailed_; }

 protected:
  GoogleRequest(const GoogleRequestRules& rules, std::optional<std::string> emailAddress, std::string method,
                URL url, DataTransferDelegate* dataTransferDelegate,
                TargetConnectionDelegate* targetConnectionDelegate);

  // A query string may not begin with "?": false with -1 in `domain`.
  static bool checkQueryString(const char* domain, const std::optional<std::string>& queryString, Error* error);
  // "https://" + the API host + path [+ "?" + queryString]; nothing with -1
  // "invalid URL: %@" in `domain` when it cannot be built.
  static std::optional<URL> apiURL(const char* domain, const std::string& path,
                                   const std::optional<std::string>& queryString, Error* error);

  // The client's token cache.
  virtual std::optional<std::string> cachedAccessToken() = 0;
  virtual void storeAccessToken(const std::string& accessToken) = 0;
  // One attempt of the client's token grant.
  virtual std::optional<std::string> grantAccessTokenOnce(Error* error) = 0;
  // The error of a failed answer; `action` is "<method> <url>".
  virtual Error errorForResponse(const std::string& action, const ServiceResponse& response) = 0;

  // The OAuth refresh-token grant, one attempt: a form POST of the
  // program's client identifier and secret and `refreshToken` to the OAuth
  // token host's "/o/oauth2/token"; errors in the rules' domain with the
  // rules' texts, or "Google Drive refresh_token HTTP error %d" with the
  // status as code. It follows no redirect (ServiceAttempt::
  // refuseRedirects()): the body holds the secret and the refresh token.
  std::optional<std::string> refreshTokenGrantOnce(const std::string& refreshToken, Error* error);

  const std::optional<std::string>& emailAddress() const { return emailAddress_; }
  // For an error answer made without an exchange.
  void setHTTPResponseCode(int32_t code) { httpResponseCode_ = code; }

 private:
  class DataPolicy;
  class GrantPolicy;

  const GoogleRequestRules& rules_;
  const std::optional<std::string> emailAddress_;
  const std::string method_;
  const URL url_;
  DataTransferDelegate* const dataTransferDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  int32_t httpResponseCode_ = 0;
  bool tokenGrantFailed_ = false;
  HTTPHeaders responseHeaders_;
  const std::shared_ptr<ServiceRequestEnvironment> environment_;
};

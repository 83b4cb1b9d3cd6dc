#pragma once
// One call of the Microsoft Graph API with an OAuth access token, made on
// the calling thread, with its retry loop and the refresh-token grant.
//
// Attempt (dataOnce): the access token comes from the MSGraphDelegate (the
// token cache); when it has none, one is fetched with the refresh-token
// grant and stored. The token goes in "Authorization: Bearer <token>" (or,
// with addAccessTokenToQueryString, as the query parameter
// "access_token"); then "Content-Length" for a body and the extra headers.
// A status from 200 to 299 returns the body; any other is mapped by
// MSGraphErrorResult.
//
// Retry loop (dataWithTargetConnectionDelegate), on each failed attempt:
//   MSGraphErrorDomain -2                 stop
//   MSGraphErrorDomain 401                fetch a new token (failure: stop
//                                         with the fetch's error), store
//                                         it, retry at once without asking
//   MSGraphErrorDomain 500 or 429         retry without asking
//   MSGraphErrorDomain 409, for a request
//     made with setConflictIsFinal(true)  stop (folder creation and
//                                         uploads judge it themselves)
//   any other transient error             ask the delegate; no stops
//   anything else                         stop
// 21 attempts at most. Before a retry after a transient error the loop
// pauses b + (r mod 1000)/1000 seconds (b from 1 s, doubled after every
// pause up to 400 s), or, for an error whose "code" is "request_throttled"
// with a "Retry-After" entry R (a number of seconds; 0 or no number counts
// as 1), R seconds. The loop cuts every pause to the time left of the
// request's bound (RequestRetryLimit), so a service that keeps answering
// 500 is asked until the bound: pauses of about 1, 2, 4, ... 128 seconds
// and then the rest of the bound. A long pause is told to the delegate
// (ServiceRetryLoop), and a cancel reported by it (RetryWaitCancellation)
// ends any pause.
//
// Access and refresh tokens and the client secret are never logged; the
// address in log lines and errors is the request's own, never one with a
// token in its query. A request object serves one call on one thread; the
// delegates are not owned and must outlive the request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/onedrive/MSGraphDelegate.h"
#include "keelson/onedrive/MSGraphSettings.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class MSGraphRequest {
 public:
  static constexpr int kMaxAttempts = 21;
  static constexpr double kMaxBackoffSeconds = 400;
  // A "Retry-After" value as seconds: a leading number; 0, none or a text
  // that is no number (an HTTP date) counts as 1.
  static double retryAfterSeconds(const std::string& text);

  // The address is `rootURLString` followed by the escaped `path` (letters,
  // digits and - _ . ~ / kept, everything else, ":" included, as %XX) and
  // "?" with `queryString` (not escaped) when there is one. Fails with -1
  // "query string may not begin with a ?", "path must begin with /" or
  // "invalid URL: %@".
  static std::unique_ptr<MSGraphRequest> create(const std::string& method, const std::string& rootURLString,
                                                const std::string& path, const std::optional<std::string>& queryString,
                                                const std::string& refreshToken, bool addAccessTokenToQueryString,
                                                MSGraphDelegate* msGraphDelegate,
                                                DataTransferDelegate* dataTransferDelegate,
                                                const MSGraphSettings& settings, Error* error);
  // A full address, unchanged (the service's next-page links).
  MSGraphRequest(std::string method, URL url, std::string refreshToken, bool addAccessTokenToQueryString,
                 MSGraphDelegate* msGraphDelegate, DataTransferDelegate* dataTransferDelegate,
                 const MSGraphSettings& settings);

  // The path as addresses carry it (see create()).
  static std::string escapedPath(const std::string& path);

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  // A later value for the same name replaces the earlier one.
  void setRequestHeader(const std::string& value, const std::string& key);
  // A 409 answer ends the request at once instead of being retried as
  // transient.
  void setConflictIsFinal(bool final) { conflictIsFinal_ = final; }

  // The body of the first successful attempt, or none with the error that
  // ended the loop.
  std::optional<Data> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> dataOnce(Error* error);
  // The refresh-token grant (OAuthRefreshTokenGrant, with this client's
  // texts): a new access token, or none (-26 "Kiv Access
  // to this Microsoft account was revoked" for "invalid_grant"; code = the
  // status and "MSGraph refresh_token HTTP error %d" for other refusals;
  // -1 for a 200 answer without "access_token").
  std::optional<std::string> requestAccessToken(Error* error);

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  int32_t httpResponseCode() const { return httpResponseCode_; }
  const HTTPHeaders& responseHeaders() const { return responseHeaders_; }

 private:
  class RetryPolicy;

  const std::string method_;
  const URL url_;
  const std::string refreshToken_;
  const bool addAccessTokenToQueryString_;
  MSGraphDelegate* const msGraphDelegate_;
  DataTransferDelegate* const dataTransferDelegate_;
  const MSGraphSettings settings_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  bool conflictIsFinal_ = false;
  int32_t httpResponseCode_ = 0;
  HTTPHeaders responseHeaders_;
};

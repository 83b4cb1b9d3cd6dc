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
// transient. The exchange and both loops are GoogleRequest's; this class
// gives them the Drive's rules, token cache, grant and error mapping.
//
// A request serves one call on one thread; the delegates are not owned and
// must outlive it. Access and refresh tokens are never logged.
#include <memory>
#include <optional>
#include <string>

#include "keelson/googledrive/GoogleRequest.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class DataTransferDelegate;

class GoogleDriveRequest : public GoogleRequest {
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

  // The refresh-token grant without its retries (requestAccessToken() is
  // the grant with them).
  std::optional<std::string> requestAccessTokenOnce(Error* error);
  // No exchange: fails with the error of the service's rate-limit refusal
  // (HTTP 403) and sets the status to 403.
  std::optional<Data> rateLimitExceededOnce(Error* error);

  const std::string& refreshToken() const { return refreshToken_; }

 protected:
  std::optional<std::string> cachedAccessToken() override;
  void storeAccessToken(const std::string& accessToken) override;
  std::optional<std::string> grantAccessTokenOnce(Error* error) override { return requestAccessTokenOnce(error); }
  Error errorForResponse(const std::string& action, const ServiceResponse& response) override;

 private:
  const std::string refreshToken_;
};

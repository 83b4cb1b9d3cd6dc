#pragma once
// One call of the Amazon Drive API with an OAuth access token, made
// synchronously on the calling thread, with its retry loop and the
// refresh-token grant that fetches new access tokens.
//
// Attempt (dataOnce): the access token comes from the AmazonDriveDelegate
// (the token cache); when it has none, the grant (with its retries) fetches
// one and hands it to the delegate with its expiry date. Then
// "Content-Length" for a body, the extra headers and
// "Authorization: Bearer <token>". A status from 200 to 299 returns the
// body; any other is mapped by AmazonDriveErrorResult. The token is sent
// only to an https address on one of the service's hosts
// (AmazonDriveConstants::isServiceHost, port 443, no user name); any other
// address fails with -1 before a token is looked up or fetched.
//
// Retry loop (data), on each failed attempt, the first matching row:
//   AmazonDriveErrorDomain -2                 stop
//   AmazonDriveErrorDomain 401, or a code 400
//     whose description holds "Token has
//     expired"                                fetch a new token (failure:
//                                             stop with its error), store
//                                             it, retry without asking
//   AmazonDriveErrorDomain 500 or 429         retry without asking
//   transient, or a 409 answer to a "PUT"
//     whose path holds no "trash/"            ask the delegate; no stops
//   anything else                             stop
// A failed grant inside an attempt ends the call with the grant's error
// (the grant has had its own retries). After kMaxRetriesWithoutAsking
// retries without asking in a row, every further retry of the call is put
// to the delegate first, so a cancel always ends the loop. Before a retry
// after a transient error or that 409 (not after a 401) the loop pauses
// max(2, r mod 2^n) whole seconds, n from 2, growing by one after each
// pause up to 8; a cancel reported by the delegate (RetryWaitCancellation)
// ends a pause at once.
//
// Grant (requestAccessTokenAndExpirationDate): POST to
// "https://api.amazon.com/auth/o2/token" with the form fields client_id,
// client_secret, grant_type=refresh_token and refresh_token
// (OAuthRefreshTokenGrant, with this client's texts). Retried
// without asking after its own 500 or 429 or a lost connection; asked after
// another transient error; the same pauses and bound.
//
// Access and refresh tokens and the client secret are never logged. A
// request serves one call on one thread; the delegates are not owned and
// must outlive the request.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/amazondrive/AmazonDriveDelegate.h"
#include "keelson/amazondrive/AmazonDriveSettings.h"
#include "keelson/amazondrive/ExpiringAccessToken.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class AmazonDriveRequest {
 public:
  static constexpr int kMaxRetriesWithoutAsking = 10;
  static constexpr int kInitialBackoffExponent = 2;
  static constexpr int kMaxBackoffExponent = 8;

  // Keeps its arguments; cannot fail.
  AmazonDriveRequest(std::string method, URL url, std::string refreshToken, AmazonDriveDelegate* amazonDriveDelegate,
                     DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* targetConnectionDelegate,
                     AmazonDriveSettings settings = AmazonDriveSettings());
  AmazonDriveRequest(const AmazonDriveRequest&) = delete;
  AmazonDriveRequest& operator=(const AmazonDriveRequest&) = delete;

  // The address of the token endpoint.
  static std::string tokenURLText();
  // Whether the address may receive the access token (see above).
  static bool mayCarryAccessToken(const URL& url);

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  // Every attempt's answer is held to the bound of a small document
  // (HTTPConnection::kMaxSmallResponseBodySize), instead of the bound of the
  // read the request is made in: for an account document, whose size no
  // read can know.
  void boundAsSmallAnswer() { boundAsSmallAnswer_ = true; }
  // A later value for the same name replaces the earlier one.
  void setRequestHeader(const std::string& value, const std::string& key);

  // The body of the first successful attempt, or none with the error that
  // ended the loop.
  std::optional<Data> data(Error* error);
  std::optional<Data> dataOnce(Error* error);
  // The grant with and without its retries. Refusals: -26 "Kiv Access to
  // this Amazon Drive account was revoked" for "invalid_grant"; code = the
  // status and "Amazon Cloud Drive refresh_token HTTP error %d" otherwise;
  // -1 for a 200 answer without "access_token".
  std::optional<ExpiringAccessToken> requestAccessTokenAndExpirationDate(Error* error);
  std::optional<ExpiringAccessToken> requestAccessTokenOnceAndExpirationDate(Error* error);

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  int32_t httpResponseCode() const { return httpResponseCode_; }
  const HTTPHeaders& responseHeaders() const { return responseHeaders_; }
  // "<method> <address>" as logged (credentials hidden).
  std::string requestText() const;

 private:
  class DataPolicy;
  class GrantPolicy;

  const std::string method_;
  const URL url_;
  const std::string refreshToken_;
  AmazonDriveDelegate* const amazonDriveDelegate_;
  DataTransferDelegate* const dataTransferDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  const AmazonDriveSettings settings_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  bool boundAsSmallAnswer_ = false;
  int32_t httpResponseCode_ = 0;
  HTTPHeaders responseHeaders_;
  bool tokenGrantFailed_ = false;
};

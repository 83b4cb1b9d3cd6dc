#pragma once
// One call of the Dropbox API v2 with the account's fixed access token,
// made on the calling thread, with its retry loop.
//
// Attempt (dataOnce): "Host", "Date", the extra headers, then
// "Authorization: Bearer <token>" and "Content-Length" (0 without a body).
// A status from 200 to 299 returns the body; any other is mapped by
// DropboxErrorResult.
//
// Retry loop (dataWithTargetConnectionDelegate), on each failed attempt:
//   DropboxErrorDomain -2           stop
//   DropboxErrorDomain 500 or 429   retry without asking, at most
//                                   kMaxRetriesWithoutAsking times (so 21
//                                   attempts), then report the failure
//   any other transient error       ask the delegate; no stops
//   anything else (-26, -12, 409, 400, ...)  stop
// Before a retry after a transient error it pauses b + (r mod 1000)/1000
// seconds, b from 1 s, doubled after each pause up to 16 s. A refused
// token (401, -26) is never retried: the token is never refreshed. A cancel
// reported by the delegate (RetryWaitCancellation) ends any pause.
//
// The access token is never logged. A request serves one call on one
// thread; the delegates are not owned and must outlive it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/dropbox/DropboxSettings.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class DropboxRequest {
 public:
  static constexpr int kMaxRetriesWithoutAsking = 20;
  static constexpr double kMaxBackoffSeconds = 16;

  // Fails with -1 "invalid URL: %@" for text that is not a URL.
  static std::unique_ptr<DropboxRequest> create(const std::string& method, const std::string& urlString,
                                                const std::string& accessToken,
                                                DataTransferDelegate* dataTransferDelegate,
                                                const DropboxSettings& settings, Error* error);

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  // A later value for the same name replaces the earlier one.
  void setRequestHeader(const std::string& value, const std::string& key);

  std::optional<Data> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> dataOnce(Error* error);

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  int32_t httpResponseCode() const { return httpResponseCode_; }
  const HTTPHeaders& responseHeaders() const { return responseHeaders_; }

 private:
  class RetryPolicy;
  DropboxRequest(std::string method, URL url, std::string accessToken, DataTransferDelegate* dataTransferDelegate,
                 const DropboxSettings& settings);

  const std::string method_;
  const URL url_;
  const std::string accessToken_;
  DataTransferDelegate* const dataTransferDelegate_;
  const DropboxSettings settings_;
  std::optional<Data> requestBody_;
  HTTPHeaders extraRequestHeaders_;
  int32_t httpResponseCode_ = 0;
  HTTPHeaders responseHeaders_;
};

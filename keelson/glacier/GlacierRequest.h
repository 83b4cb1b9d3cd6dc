#pragma once
// One call to the vault service with its retry loop. Every attempt
// (executeOnce) is one exchange on a new connection with a new time stamp:
// "Host", "x-amz-date", "x-amz-glacier-version" "2012-06-01", the extra
// headers, then "Authorization" (GlacierAuthorizationProvider). An answer
// of 200-299 is the response; 404 is "GlacierRequestErrorDomain" -2
// "%@ not found"; 405 is -17 "%@ 405 error"; any other status is the
// service error -51002 with "HTTPStatusCode", "AmazonCode" and
// "AmazonMessage" (glacierErrorWithDomain).
//
// execute() repeats failed attempts (the first matching rule decides;
// "flag" is retryOnTransientError):
// - -2: fail at once, without a log line;
// - service error, flag, "RequestTimeoutException" or status 408: retry;
// - service error, flag, a message that begins "The request signature we
//   calculated does not match the signature you provided.": retry, pause;
// - service error, status 500 (flag or not): retry, pause;
// - service error, flag, "ThrottlingException", or status 503 or 505:
//   retry, pause;
// - any other service error: fail;
// - a connection reset (flag or not; also nested by the transport): retry;
// - flag and a transient error: retry, pause;
// - anything else: fail.
// Pauses start at 0.5 s and grow by half after each pause, at most 5 s.
// At most kMaxAttempts attempts run in one call, and none once the
// failures have gone on for as long as RequestRetryLimit's bound, past
// which no pause lasts; then the last error is the result. The "Authorization" header is never logged.
//
// Made per call, used by one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/glacier/GlacierResponse.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate;

class GlacierRequest {
 public:
  static constexpr const char* kErrorDomain = "GlacierRequestErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  static constexpr const char* kGlacierVersion = "2012-06-01";
  static constexpr int kMaxAttempts = 10;
  static constexpr int64_t kErrorMethodNotAllowed = -17;

  // None with "GlacierRequestErrorDomain" -1 "invalid URL %@" when the text
  // is no URL with a host. `gap` must outlive the request; `delegate` may be
  // null (not owned).
  static std::unique_ptr<GlacierRequest> create(std::string method, const std::string& urlText,
                                                AWSRegion awsRegion,
                                                std::shared_ptr<const GlacierAuthorizationProvider> gap,
                                                bool retryOnTransientError, DataTransferDelegate* delegate,
                                                Error* error);

  void setRequestData(Data data) { requestData_ = std::move(data); }
  // A later value for the same name replaces the earlier one.
  void setHeader(const std::string& value, const std::string& key);

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }

  std::optional<GlacierResponse> execute(Error* error);
  std::optional<GlacierResponse> executeOnce(Error* error);

  // The pauses of the vault client (retries, job-output attempts, the vault
  // deleter's wait): the real one sleeps the thread; tests put in their own
  // (process-wide; returns the previous one).
  using Sleeper = std::function<void(double seconds)>;
  static Sleeper setSleeper(Sleeper sleeper);
  static void sleepFor(double seconds);

  // A reset connection: the error itself, or the system error that the
  // transport nested under its own.
  static bool isConnectionReset(const Error& error);

 private:
  GlacierRequest(std::string method, URL url, AWSRegion awsRegion)
      : method_(std::move(method)), url_(std::move(url)), awsRegion_(std::move(awsRegion)) {}

  const std::string method_;
  const URL url_;
  const AWSRegion awsRegion_;
  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  bool retryOnTransientError_ = false;
  DataTransferDelegate* dataTransferDelegate_ = nullptr;
  std::optional<Data> requestData_;
  HTTPHeaders extraHeaders_;
};

#pragma once
// One call to an S3 service: method, host, optional port, TLS flag, path
// and query, the signing provider, an optional body and extra headers.
// dataWithTargetConnectionDelegate() runs it: one HTTP exchange at a time
// (dataOnce), every answer outside 200-299 turned into an error value, and
// the exchange repeated under a fixed retry policy.
//
// The URL is built here: every segment of the path is percent-escaped to
// the unreserved characters (letters, digits, "-", "_", ".", "~"), so a key
// holding "+", "&", "?", "%" or a space names exactly that key; the query is
// used as given (callers escape its values). Redirects are never followed by
// the HTTP layer: a 307 answer moves the request to the new host and port
// and signs it anew.
//
// Retry policy (the delay starts at 0.5 s; a retry that "sleeps" waits for
// it and then grows it by half, at most to 5 s; "asks" means the
// TargetConnectionDelegate must answer yes, and no delegate answers no):
// - -2 (404), -17 (405), any other 4xx answer: fail at once;
// - 307: asks; the next attempt goes to the "Location" host and port;
// - RequestTimeout(Exception) answers and connection resets: asks;
// - 409 OperationAborted: asks and sleeps (any other 409 fails);
// - 500 and 503: sleeps without asking up to kMaxUnaskedServerErrorRetries
//   times in one call, then asks and sleeps;
// - any other transient error (isTransientError): asks and sleeps.
// The retries that the service's rules repeat at once (redirects, request
// time-outs, resets) pause kQuickRetryPauseSeconds each, and at most
// kMaxQuickRetries of them run in one call: after that a reset or a
// request time-out is retried like any other transient failure (asked,
// with the growing pause), and one more redirect fails with -1, so neither
// a redirect loop nor a peer that resets every connection can keep a thread
// spinning while no cancel can reach it. Whatever these rules say, a call
// whose failures have gone on for as long as RequestRetryLimit's bound
// fails with its last error, without asking, and no pause lasts past it.
//
// The "Authorization" header is never logged. One request belongs to one
// thread; requests of different threads share only the provider, the
// time-stamp formatter and the connection factory.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/http/HTTPConnection.h"
#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class S3Request {
 public:
  static constexpr int kMaxUnaskedServerErrorRetries = 4;
  static constexpr int kMaxQuickRetries = 8;
  static constexpr double kQuickRetryPauseSeconds = 0.1;
  // Error code of a 307 answer inside one call; the retry loop consumes it.
  static constexpr int64_t kErrorRedirect = -16;
  // Error code of a 405 answer.
  static constexpr int64_t kErrorMethodNotAllowed = -17;

  // `path` begins with "/" and is not escaped; `queryString` has no leading
  // "?" (one that has is refused with -1 "query string may not begin with
  // a ?"). `delegate` may be null; it is not owned and must outlive the
  // request.
  static std::unique_ptr<S3Request> create(std::string method, std::string host,
                                           std::optional<int> port, bool useSSL,
                                           const std::string& path,
                                           const std::optional<std::string>& queryString,
                                           std::shared_ptr<const S3AuthorizationProvider> sap,
                                           DataTransferDelegate* delegate, Error* error);

  void setRequestBody(Data body) { requestBody_ = std::move(body); }
  void setRequestHeader(const std::string& value, const std::string& key);
  // The most bytes the answer's body may have (HTTPConnection's bound; the
  // size of the range or object read, or the bound of a listing page).
  void setMaxResponseBodySize(uint64_t bytes) { maxResponseBodySize_ = bytes; }

  // The body of the answer (empty for "HEAD"), or none with the error.
  std::optional<Data> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                       Error* error);

  // One exchange, without any retry (the bucket-location query uses it).
  std::optional<Data> dataOnce(Error* error);

  // The address a 307 answer's "Location" value names, when it is one with
  // a host: the next attempt goes to its host and port.
  static std::optional<URL> redirectURL(const std::string& location);

  int32_t httpResponseCode() const { return httpResponseCode_; }
  std::vector<std::string> responseHeaderKeys() const;
  // Names compared without regard to case, as HTTP defines them.
  std::optional<std::string> responseHeaderForKey(const std::string& key) const;

  // The pause between attempts: the real one sleeps the thread. Tests put
  // in their own (process-wide; returns the previous one).
  using Sleeper = std::function<void(double seconds)>;
  static Sleeper setSleeper(Sleeper sleeper);

  const std::string& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  std::string urlText() const;
  // The URL of the next exchange, or none with -2 "invalid URL: %@" (the
  // text) when urlText() is not a URL; every exchange fails so then. The
  // code is the one of a missing object, so a caller that takes -2 for
  // "nothing there" checks this first.
  std::optional<URL> url(Error* error) const;

 private:
  S3Request() = default;
  static void sleepFor(double seconds);

  std::string method_;
  std::string host_;
  std::optional<int> port_;
  bool useSSL_ = false;
  std::string pathWithQuery_;
  std::shared_ptr<const S3AuthorizationProvider> sap_;
  DataTransferDelegate* dataTransferDelegate_ = nullptr;
  std::optional<Data> requestBody_;
  std::optional<uint64_t> maxResponseBodySize_;
  HTTPHeaders extraRequestHeaders_;
  int32_t httpResponseCode_ = 0;
  HTTPHeaders responseHeaders_;
};

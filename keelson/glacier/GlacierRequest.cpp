/*
 * Runs one call to the vault service and repeats it while the failure is of a kind worth retrying.
 * create() checks the URL; the caller then adds headers and a body and calls execute(), which
 * loops over executeOnce(). Each executeOnce() builds, signs and sends on its own connection and
 * returns a response or an Error, from whose domain, code and entries execute() picks the next
 * step. Method, URL, headers and body stay in members, so every attempt can send them again.
 */
#include "keelson/glacier/GlacierRequest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

namespace {

constexpr double kInitialPauseSeconds = 0.5;
constexpr double kMaxPauseSeconds = 5.0;
constexpr const char* kSignatureMismatchMessage =
    "The request signature we calculated does not match the signature you provided.";

// Guards the sleeper that all requests in the process share; hold it around every use of
// currentSleeper(), which returns a bare reference.
std::mutex sleeperLock;
GlacierRequest::Sleeper& currentSleeper() {
  // Allocated once and never deleted, so it still exists while other static objects are destroyed
  // at exit.
  static GlacierRequest::Sleeper* sleeper = new GlacierRequest::Sleeper();
  return *sleeper;
}

std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::unique_ptr<GlacierRequest> GlacierRequest::create(std::string method, const std::string& urlText,
                                                       AWSRegion awsRegion,
                                                       std::shared_ptr<const GlacierAuthorizationProvider> gap,
                                                       bool retryOnTransientError,
                                                       DataTransferDelegate* delegate, Error* error) {
  std::optional<URL> url = URL::create(urlText);
  if (!url || url->host().empty()) {
    setError(error, Error::make(kErrorDomain, -1, "invalid URL %@", urlText));
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<GlacierRequest> r(new GlacierRequest(std::move(method), std::move(*url), std::move(awsRegion)));
  r->gap_ = std::move(gap);
  r->retryOnTransientError_ = retryOnTransientError;
  r->dataTransferDelegate_ = delegate;
  return r;
}

void GlacierRequest::setHeader(const std::string& value, const std::string& key) {
  // emplace() does not overwrite an entry, so the earlier value has to be erased first.
  extraHeaders_.erase(key);
  extraHeaders_.emplace(key, value);
}

GlacierRequest::Sleeper GlacierRequest::setSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(sleeperLock);
  Sleeper previous = std::move(currentSleeper());
  currentSleeper() = std::move(sleeper);
  return previous;
}

void GlacierRequest::sleepFor(double seconds) {
  // Copies the sleeper under the lock and calls it after the lock is released; otherwise one
  // pausing thread would hold up every other pause and setSleeper(). A sleeper just replaced may
  // therefore still be running.
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(sleeperLock);
    sleeper = currentSleeper();
  }
  // An empty function, the initial state, means a real sleep.
  if (sleeper) {
    sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// Looks one level down only: an error nested inside the underlying error is not examined, and a
// null nested pointer counts as no reset.
bool GlacierRequest::isConnectionReset(const Error& error) {
  if (isConnectionResetError(error)) return true;
  const ErrorValue* nested = error.entry("NSUnderlyingError");
  if (!nested) return false;
  const auto* inner = std::get_if<std::shared_ptr<const Error>>(nested);
  return inner && *inner && isConnectionResetError(**inner);
}

std::optional<GlacierResponse> GlacierRequest::executeOnce(Error* error) {
  std::unique_ptr<HTTPConnection> conn =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
  // One reading of the clock serves both the connection's date, which the signature uses, and
  // "x-amz-date"; two readings could fall in different seconds and disagree.
  const Date now = Date::now();
  conn->setDate(now);
  conn->setRequestHostHeader();
  conn->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
  conn->setRequestHeader(kGlacierVersion, "x-amz-glacier-version");
  for (const auto& [name, value] : extraHeaders_) conn->setRequestHeader(value, name);
  // Has to come after every other header, because the signature covers the headers the connection
  // carries at this moment. The body signed is the same one sent below.
  conn->setRequestHeader(
      gap_->authorizationForAWSRegion(awsRegion_, *conn, requestData_ ? &*requestData_ : nullptr), "Authorization");
  VTLogDebugObj(this, "%@ %@", method_, url_);

  std::optional<Data> body = conn->executeRequestWithBody(requestData_ ? &*requestData_ : nullptr, error);
  if (!body) return std::nullopt;
  const int32_t status = conn->responseCode();
  if (status >= 200 && status <= 299) {
    VTLogDebugObj(this, "HTTP %d; returning response length=%lu", status, body->size());
    std::map<std::string, std::string> headers;
    // GlacierResponse::headerForKey() lowercases its key before the lookup, so names stored in any
    // other case would not be found.
    for (const auto& [name, value] : conn->responseHeaders()) headers[lowercased(name)] = value;
    return GlacierResponse(status, std::move(headers), std::move(*body));
  }
  if (status == 404) {
    VTLogDebugObj(this, "returning not-found error");
    setError(error, Error::make(kErrorDomain, kErrorNotFound, "%@ not found", url_));
    return std::nullopt;
  }
  if (status == 405) {
    Error e = Error::make(kErrorDomain, kErrorMethodNotAllowed, "%@ 405 error", url_);
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  // Redirects and other statuses outside 200-299 end here too. execute() reads the status, code
  // and message back from this error's entries.
  Error e = glacierErrorWithDomain(kErrorDomain, status, *body);
  VTLogDebugObj(this, "%@ %@ error: %@", method_, conn, e);
  setError(error, std::move(e));
  return std::nullopt;
}

std::optional<GlacierResponse> GlacierRequest::execute(Error* error) {
  double pause = kInitialPauseSeconds;
  RequestRetryLimit retryLimit;
  Error e;
  for (int attempt = 1;; ++attempt) {
    // Starts each attempt with a blank error, so nothing from an earlier failure can influence the
    // rules below.
    e = Error();
    {
      std::optional<GlacierResponse> response = executeOnce(&e);
      if (response) return response;
    }
    if (e.domain() == kErrorDomain && e.code() == kErrorNotFound) {
      setError(error, std::move(e));
      return std::nullopt;
    }
    const bool flag = retryOnTransientError_;
    bool retry = false;
    bool withPause = false;
    if (e.domain() == kErrorDomain && e.code() == kErrorS3ServiceError) {
      // The status is optional, and a missing one equals no number, so then only the code and
      // message rules can match.
      const std::optional<int64_t> status = e.integerEntry(kErrorKeyHTTPStatusCode);
      const std::string code = e.stringEntry(kErrorKeyAmazonCode).value_or("");
      const std::string message = e.stringEntry(kErrorKeyAmazonMessage).value_or("");
      if (flag && (code == "RequestTimeoutException" || status == 408)) {
        retry = true;
      } else if (flag && message.rfind(kSignatureMismatchMessage, 0) == 0) {
        retry = withPause = true;
      } else if (status == 500) {
        retry = withPause = true;
      } else if (flag && (code == "ThrottlingException" || status == 503 || status == 505)) {
        retry = withPause = true;
      }
    } else if (isConnectionReset(e)) {
      retry = true;
    } else if (flag && isTransientError(e)) {
      retry = withPause = true;
    }
    // The tests run in this order, so the retry limit is asked only when a rule chose a retry and
    // attempts remain. The tenth failure always leaves the loop.
    if (!retry || attempt >= kMaxAttempts || !retryLimit.allowsRetry(method_ + " " + url_.absoluteString(), e)) break;
    VTLogDetail("retrying %@ %@: %@", method_, url_, e);
    if (withPause) {
      sleepFor(retryLimit.pauseWithinBound(pause));
      // Successive pauses are 0.5, 0.75, 1.125, about 1.69, 2.53 and 3.8, then 5 s, before the
      // retry limit's own bound. A retry without a pause leaves the value unchanged.
      pause = std::min(kMaxPauseSeconds, pause * 1.5);
    }
  }
  VTLogError("%@ %@: %@", method_, url_, e);
  setError(error, std::move(e));
  return std::nullopt;
}

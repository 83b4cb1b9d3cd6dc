/*
 * Splits a call into a single attempt and a loop that repeats it. dataWithTargetConnectionDelegate
 * hands dataOnce, a RetryPolicy and the delegate's questions to ServiceRetryLoop, which asks the
 * policy after a failure whether to go on and how long to wait. Body and extra headers stay in the
 * request and are applied anew on each attempt, so they must be set before the call. Status and
 * response headers are left behind by the latest attempt.
 */
#include "keelson/dropbox/DropboxRequest.h"

#include <algorithm>

#include "keelson/dropbox/DropboxErrorDomain.h"
#include "keelson/dropbox/DropboxErrorResult.h"
#include "keelson/http/URLConnection.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"

namespace {

// The domain is compared too, because the same number may mean something else in another domain.
bool isDropboxError(const Error& e, int64_t code) { return e.domain() == kDropboxErrorDomain && e.code() == code; }

}  // namespace

// Holds only a reference to the request, so it must not outlive it. The growing backoff lives in
// the loop's ServiceRetryState, not here.
class DropboxRequest::RetryPolicy : public ServiceRetryPolicy {
 public:
  explicit RetryPolicy(const DropboxRequest& request) : request_(request) {}

  Action actionForError(Error& error, bool wasTransient, const ServiceRetryState&) override {
    if (isDropboxError(error, kErrorNotFound)) return Action::kStop;
    // Tested before wasTransient, so that these two codes don't reach the delegate even when they
    // count as transient.
    if (isDropboxError(error, 500) || isDropboxError(error, 429)) return Action::kRetryWithoutAsking;
    if (wasTransient) return Action::kAskDelegate;
    // The not-found stop above returns without this call, so a missing path doesn't log a failed
    // request here.
    willReportWithoutRetry(error);
    return Action::kStop;
  }

  double pauseBeforeRetry(const Error&, bool wasTransient, ServiceRetryState& state,
                          ServiceRequestEnvironment& environment) override {
    // Such a retry starts at once and leaves the backoff as it was.
    if (!wasTransient) return 0;
    // The random part spreads out clients that failed together: a backoff of 4 and a random value
    // of 12345 give 4.345 seconds.
    const double seconds = state.backoffSeconds + (environment.random() % 1000) / 1000.0;
    // Doubled after use, so the base runs 1, 2, 4, 8, 16, 16; with the random part a pause stays
    // below 17 seconds.
    state.backoffSeconds = std::min(state.backoffSeconds * 2, kMaxBackoffSeconds);
    return seconds;
  }

  int maxRetriesWithoutAsking() const override { return kMaxRetriesWithoutAsking; }

  void attemptDidFail(const Error& error) override {
    VTLogDebugObj(&request_, "DropboxRequest dataOnce failed; %@", error);
  }
  void willReportWithoutRetry(const Error& error) override {
    VTLogDebugObj(&request_, "requested failed and no retry requested: %@ %@: %@", request_.method_, address(), error);
  }
  void willSleep(double seconds) override { VTLogDebugObj(&request_, "sleeping for %0.1f seconds", seconds); }
  void willRetry(const Error& error) override { VTLogDetail("retrying %@ %@: %@", request_.method_, address(), error); }

 private:
  std::string address() const { return URLConnection::loggableURLText(request_.url_); }
  const DropboxRequest& request_;
};

std::unique_ptr<DropboxRequest> DropboxRequest::create(const std::string& method, const std::string& urlString,
                                                       const std::string& accessToken,
                                                       DataTransferDelegate* dataTransferDelegate,
                                                       const DropboxSettings& settings, Error* error) {
  std::optional<URL> url = URL::create(urlString);
  // Text can parse as a URL and still name no host; refusing it here means a constructed request
  // has a host to connect to.
  if (!url || url->host().empty()) {
    setError(error, Error(kDropboxErrorDomain, -1, stringWithFormat("invalid URL: %@", urlString)));
    return nullptr;
  }
  return std::unique_ptr<DropboxRequest>(new DropboxRequest(method, *url, accessToken, dataTransferDelegate, settings));
}

DropboxRequest::DropboxRequest(std::string method, URL url, std::string accessToken,
                               DataTransferDelegate* dataTransferDelegate, const DropboxSettings& settings)
    : method_(std::move(method)),
      url_(std::move(url)),
      accessToken_(std::move(accessToken)),
      dataTransferDelegate_(dataTransferDelegate),
      settings_(settings) {}

void DropboxRequest::setRequestHeader(const std::string& value, const std::string& key) {
  // emplace does not overwrite, so without the erase the earlier value would survive.
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::optional<Data> DropboxRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) {
  RetryPolicy policy(*this);
  std::shared_ptr<ServiceRequestEnvironment> environment = settings_.environmentOrStandard();
  ServiceRetryQuestions questions = retryQuestionsForDelegate(delegate);
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy, questions, *environment,
                               method_ + " " + URLConnection::loggableURLText(url_), error);
}

std::optional<Data> DropboxRequest::dataOnce(Error* error) {
  ServiceAttempt attempt(method_, url_, dataTransferDelegate_);
  attempt.setHostAndDateHeaders();
  for (const auto& [name, value] : extraRequestHeaders_) attempt.setRequestHeader(value, name);
  attempt.setRequestHeader("Bearer " + accessToken_, "Authorization");
  VTLogDebugObj(this, "%@ %@", method_, URLConnection::loggableURLText(url_));
  attempt.setRequestHeader(std::to_string(requestBody_ ? requestBody_->size() : 0), "Content-Length");
  ServiceResponse response;
  // The body is lent by pointer rather than moved, so that a retry can send the same bytes again.
  std::optional<Data> data = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [](const std::string& action, const ServiceResponse& r) { return DropboxErrorResult(action, r).error(); },
      &response, error);
  // Copied on failure as well, so callers can look at the status and headers of an attempt that
  // returned no data.
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return data;
}

#include "keelson/servicerequest/ServiceRetryLoop.h"

#include "keelson/http/RequestRetryLimit.h"
#include "keelson/servicerequest/CancellableTransfers.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

std::optional<Data> ServiceRetryLoop::run(const Attempt& attempt, ServiceRetryPolicy& policy,
                                          const ServiceRetryQuestions& questions,
                                          ServiceRequestEnvironment& environment, const std::string& requestText,
                                          Error* error) {
  // A cancel also stops an attempt's transfer while it runs.
  CancellableTransfers cancellableTransfers(questions.cancellation);
  ServiceRetryState state;
  RequestRetryLimit retryLimit;
  state.backoffSeconds = policy.initialBackoffSeconds();
  auto fail = [&](Error e) -> std::optional<Data> {
    setError(error, std::move(e));
    return std::nullopt;
  };
  for (;;) {
    Error e;
    {
      std::optional<Data> data = attempt(&e);
      if (data) return data;
    }
    policy.attemptDidFail(e);
    const bool wasTransient = isTransientError(e);
    const ServiceRetryPolicy::Action action = policy.actionForError(e, wasTransient, state);
    if (action == ServiceRetryPolicy::Action::kStop) return fail(std::move(e));
    if (!retryLimit.allowsRetry(requestText, e)) return fail(std::move(e));
    const bool withoutAsking = action == ServiceRetryPolicy::Action::kRetryWithoutAsking;
    if (!withoutAsking) {
      Error answer = e;
      if (!questions.shouldRetry || !questions.shouldRetry(&answer)) {
        policy.willReportWithoutRetry(answer);
        return fail(std::move(answer));
      }
    }
    if (withoutAsking && policy.maxRetriesWithoutAsking() > 0 &&
        state.retriesWithoutAsking >= policy.maxRetriesWithoutAsking()) {
      VTLogError("retried %d times without asking; giving up: %@: %@", state.retriesWithoutAsking, requestText, e);
      return fail(std::move(e));
    }
    if (policy.maxAttempts() > 0 && state.retries + 1 >= policy.maxAttempts()) {
      policy.willGiveUp(state.retries + 1, e);
      return fail(std::move(e));
    }
    const double pause = policy.pauseBeforeRetry(e, wasTransient, state, environment);
    if (pause > 0) {
      policy.willSleep(pause);
      RetryWaitCancellation* cancellation = questions.cancellation;
      Error cancelError;
      std::function<bool()> shouldEnd;
      if (cancellation) {
        shouldEnd = [cancellation, &cancelError] { return cancellation->retryWaitShouldEnd(&cancelError); };
      }
      if (!environment.sleep(pause, shouldEnd)) {
        VTLogDetail("pause before retrying %@ ended early: %@", requestText, cancelError);
        return fail(cancelError.isEmpty() ? std::move(e) : std::move(cancelError));
      }
    }
    ++state.retries;
    if (withoutAsking) ++state.retriesWithoutAsking;
    policy.willRetry(e);
  }
}

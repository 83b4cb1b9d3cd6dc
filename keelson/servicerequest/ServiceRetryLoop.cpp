#include "keelson/servicerequest/ServiceRetryLoop.h"

#include "keelson/http/RequestRetryLimit.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/TargetConnectionWaitScope.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

namespace {

// Takes the pause before a retry. One longer than the retry-status interval
// is told to the caller first, through the retry question with the failure
// (unless that question was asked about this failure just now), and again
// once per interval while it lasts, so that the parent hears of it and its
// answer can end it; a no to one of these questions, or a cancel, ends the
// pause with the error left. False when the pause ended early.
bool pauseBeforeRetry(double seconds, const Error& failure, bool tellFirst, const ServiceRetryQuestions& questions,
                      ServiceRequestEnvironment& environment, Error* endError) {
  const double interval = RequestRetryLimit::statusIntervalSeconds();
  const bool told = seconds > interval && questions.shouldRetry;
  auto tell = [&questions, &failure, endError] {
    Error answer = failure;
    if (questions.shouldRetry(&answer)) return true;
    *endError = std::move(answer);
    return false;
  };
  if (told && tellFirst && !tell()) return false;
  double lastTold = environment.steadySeconds();
  RetryWaitCancellation* cancellation = questions.cancellation;
  return environment.sleep(seconds, [&] {
    if (cancellation && cancellation->retryWaitShouldEnd(endError)) return true;
    if (!told || environment.steadySeconds() - lastTold < interval) return false;
    lastTold = environment.steadySeconds();
    return !tell();
  });
}

}  // namespace

std::optional<Data> ServiceRetryLoop::run(const Attempt& attempt, ServiceRetryPolicy& policy,
                                          const ServiceRetryQuestions& questions,
                                          ServiceRequestEnvironment& environment, const std::string& requestText,
                                          Error* error) {
  // An attempt's transfer is told while it lasts, and a cancel stops it.
  TargetConnectionWaitScope waitScope(questions);
  ServiceRetryState state;
  // Measured on the clock the pauses move.
  RequestRetryLimit retryLimit([&environment] { return environment.steadySeconds(); });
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
    // No pause outlasts the bound: the attempt after it still comes within.
    const double pause = retryLimit.pauseWithinBound(policy.pauseBeforeRetry(e, wasTransient, state, environment));
    if (pause > 0) {
      policy.willSleep(pause);
      Error endError;
      if (!pauseBeforeRetry(pause, e, withoutAsking, questions, environment, &endError)) {
        VTLogDetail("pause before retrying %@ ended early: %@", requestText, endError);
        return fail(endError.isEmpty() ? std::move(e) : std::move(endError));
      }
    }
    ++state.retries;
    if (withoutAsking) ++state.retriesWithoutAsking;
    policy.willRetry(e);
  }
}

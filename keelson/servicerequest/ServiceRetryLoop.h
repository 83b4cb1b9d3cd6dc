#pragma once
// The retry loop of the token-based service clients: runs attempts until
// one succeeds or the service's policy (ServiceRetryPolicy) says stop.
// After each failed attempt, in this order:
//
// 1. The policy decides: stop (report the error), retry without asking, or
//    ask the caller's retry question (the TargetConnectionDelegate's; none:
//    no), whose no ends the loop with the error it left.
// 2. A retry without asking beyond the policy's maxRetriesWithoutAsking()
//    is not made: the failure is reported.
// 3. When maxAttempts() attempts have failed, the failure is reported.
//    So is a failure after the request's failures have gone on for as long
//    as RequestRetryLimit's bound (checked before the question is asked),
//    which the loop measures on the environment's steadySeconds().
// 4. The policy gives the pause, cut to the time left of that bound, so no
//    pause outlasts it. A pause longer than the retry-status interval
//    (RequestRetryLimit::statusIntervalSeconds()) is told to the caller
//    through the retry question with the failure, before it begins (unless
//    step 1 asked it just now) and again once per interval while it lasts;
//    the restore passes that on to its parent as message 1. Every pause
//    ends early when the caller's RetryWaitCancellation reports a cancel,
//    or when one of those questions is answered no; the loop then ends with
//    the error that gives.
// 5. The next attempt.
//
// Each attempt runs in its own scope, so nothing of a failed attempt but
// its error outlives it. The attempts' waits (their transfers) answer to the
// questions (TargetConnectionWaitScope): they are told once per status
// interval while they last, and a cancel stops them within a second. Runs on the calling thread; what the questions
// refer to must outlive the call.
//
// The loop knows no storage types: the clients hand it the
// TargetConnectionDelegate's question as a function, and the delegate's
// RetryWaitCancellation face when it has one.
#include <functional>
#include <optional>
#include <string>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/servicerequest/ServiceRetryPolicy.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class RetryWaitCancellation;
class WaitListener;

// What the loop may ask its caller.
struct ServiceRetryQuestions {
  // Whether to retry after a failure the policy wants asked about; the
  // error slot holds the failure and, after a no, the error to report.
  // Empty: the answer is no.
  std::function<bool(Error* error)> shouldRetry;
  // Tested during every pause; may be null.
  RetryWaitCancellation* cancellation = nullptr;
  // Hears of the attempts' long waits (a transfer in flight); may be null,
  // then the two above do (TargetConnectionWaitScope).
  WaitListener* waitListener = nullptr;
};

class ServiceRetryLoop {
 public:
  ServiceRetryLoop() = delete;

  // One attempt: the body, or nothing with the error.
  using Attempt = std::function<std::optional<Data>(Error* error)>;

  // `requestText` ("<method> <address>", without credentials) names the
  // request in the loop's own log lines.
  static std::optional<Data> run(const Attempt& attempt, ServiceRetryPolicy& policy,
                                 const ServiceRetryQuestions& questions, ServiceRequestEnvironment& environment,
                                 const std::string& requestText, Error* error);
};

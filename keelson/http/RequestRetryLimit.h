#pragma once
// The one bound on how long a request's transient failures are retried,
// used by every retry loop (the S3, B2 and vault clients' loops and
// ServiceRetryLoop under the drive clients): whatever a loop's own rules
// say, a request whose failures have gone on for longer than seconds()
// since its first failure, pauses and attempts included, is not retried
// again and fails with its last error. No pause before a retry lasts past
// the bound either (pauseWithinBound()): a server's Retry-After is honoured
// up to the time left. A server that never stops answering 503 therefore
// ends a request within minutes, while the parent hears of the retries (the
// retry question) and can cancel them sooner.
//
// Where that rule is in force (a restore), the bound holds for the target
// as well (TargetFailureStreak): once
// nothing has come from the target for as long as the bound, no request is
// retried, and no pause lasts past what is left of the target's streak, so
// a target that is gone ends every request within the bound instead of
// giving each new one a bound of its own.
//
// One object serves one request on one thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class RequestRetryLimit {
 public:
  // Five minutes: far longer than any outage a retry rides out in practice,
  // far shorter than a restore should hang on a server that cannot answer.
  static constexpr double kSeconds = 5 * 60;
  // Test hook: a positive number of seconds in this variable replaces
  // kSeconds, so tests reach the bound quickly (read with secure_getenv: a
  // set-user-ID run ignores it).
  static constexpr const char* kTestSecondsVariable = "KIV_TEST_RETRY_LIMIT_SECONDS";

  // The bound in force.
  static double seconds();

  // The time-out of one exchange with a server, HTTP or SFTP: the user
  // default "HTTPTimeoutSeconds", 90 seconds when it is unset or not above
  // 0.
  static double timeoutSeconds();

  // How often whoever waits on a retried request should hear of it: once
  // per time-out (timeoutSeconds()), but at least every 30 seconds and at
  // most every second.
  static double statusIntervalSeconds();

  // Seconds on a clock that only moves forward.
  using Clock = std::function<double()>;

  // Measured on the system's steady clock.
  RequestRetryLimit();
  // Measured on `clock` (a loop whose pauses a test only records passes the
  // clock those pauses move).
  explicit RequestRetryLimit(Clock clock);

  // Called after each failed attempt that the loop would retry (the first
  // call starts the clock, and each is noted as a failure of the target):
  // true while another attempt may be made; false, with an error line
  // naming the request and `lastError`, once the failures have gone on for
  // as long as the bound (less than a millisecond left counts as none), or
  // once the target's failure streak has (then also noted as the target's
  // give-up, TargetFailureStreak::giveUp()).
  bool allowsRetry(const std::string& requestText, const Error& lastError);

  // The time left of the bound since the first failure (the whole bound
  // before it), and at most what is left of the target's failure streak;
  // 0 once less than a millisecond is left.
  double secondsLeft() const;
  // `seconds` cut to secondsLeft(): the pause a loop takes before its next
  // attempt, so that the attempt after a pause the server asked to be long
  // still comes within the bound.
  double pauseWithinBound(double seconds) const;

 private:
  const double limitSeconds_;
  const Clock clock_;
  std::optional<double> firstFailure_;
};

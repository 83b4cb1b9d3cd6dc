#include "keelson/http/RequestRetryLimit.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "keelson/http/TargetFailureStreak.h"
#include "keelson/plist/UserDefaults.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kTimeoutDefaultKey = "HTTPTimeoutSeconds";
constexpr double kDefaultTimeoutSeconds = 90;
constexpr double kMinStatusIntervalSeconds = 1;
constexpr double kMaxStatusIntervalSeconds = 30;
// Less time than this left of the bound counts as none: a pause cut to the
// time left then ends the retries instead of leaving a rounding error's
// worth of them.
constexpr double kLeastSecondsLeft = 0.001;
// A target's failure streak older than a request's own failures by no more
// than this is taken for the same run of failures.
constexpr double kStreakSlackSeconds = 1;

}  // namespace

double RequestRetryLimit::seconds() {
  if (const char* hook = secure_getenv(kTestSecondsVariable)) {
    char* end = nullptr;
    const double value = std::strtod(hook, &end);
    if (end != hook && *end == '\0' && value > 0 && value <= kSeconds) return value;
  }
  return kSeconds;
}

double RequestRetryLimit::timeoutSeconds() {
  const double timeout = UserDefaults::doubleForKey(kTimeoutDefaultKey);
  return timeout > 0 ? timeout : kDefaultTimeoutSeconds;
}

double RequestRetryLimit::statusIntervalSeconds() {
  return std::clamp(timeoutSeconds(), kMinStatusIntervalSeconds, kMaxStatusIntervalSeconds);
}

RequestRetryLimit::RequestRetryLimit()
    : RequestRetryLimit([] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      }) {}

RequestRetryLimit::RequestRetryLimit(Clock clock) : limitSeconds_(seconds()), clock_(std::move(clock)) {}

bool RequestRetryLimit::allowsRetry(const std::string& requestText, const Error& lastError) {
  const double now = clock_();
  // The target as a whole: when nothing has come from it for the bound,
  // this request is not retried either, however new it is.
  TargetFailureStreak::noteFailure();
  const double streakSeconds = TargetFailureStreak::seconds();
  if (limitSeconds_ - streakSeconds < kLeastSecondsLeft) {
    VTLogError("%@: nothing has come from the target for %.0f seconds, longer than retries go on; giving up: %@",
               requestText, streakSeconds, lastError);
    TargetFailureStreak::noteGivenUp(requestText, lastError, streakSeconds);
    return false;
  }
  if (!firstFailure_) {
    firstFailure_ = now;
    return true;
  }
  const double failingSeconds = now - *firstFailure_;
  if (limitSeconds_ - failingSeconds >= kLeastSecondsLeft) return true;
  VTLogError("%@ has failed for %.0f seconds, longer than retries go on; giving up: %@", requestText,
             failingSeconds, lastError);
  return false;
}

double RequestRetryLimit::secondsLeft() const {
  const double failingSeconds = firstFailure_ ? clock_() - *firstFailure_ : 0;
  double left = limitSeconds_ - failingSeconds;
  // A target's failure streak that began before this request's failures
  // (by more than a second: within that the two are one) ends sooner.
  const double streakSeconds = TargetFailureStreak::seconds();
  if (streakSeconds > failingSeconds + kStreakSlackSeconds) left = std::min(left, limitSeconds_ - streakSeconds);
  return left >= kLeastSecondsLeft ? left : 0;
}

double RequestRetryLimit::pauseWithinBound(double seconds) const {
  // NaN and negative pauses are none.
  if (!(seconds > 0)) return 0;
  return std::min(seconds, secondsLeft());
}

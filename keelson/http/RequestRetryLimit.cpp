#include "keelson/http/RequestRetryLimit.h"

#include <algorithm>
#include <cstdlib>
#include <string>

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
  if (!firstFailure_) return limitSeconds_;
  const double left = limitSeconds_ - (clock_() - *firstFailure_);
  return left >= kLeastSecondsLeft ? left : 0;
}

double RequestRetryLimit::pauseWithinBound(double seconds) const {
  // NaN and negative pauses are none.
  if (!(seconds > 0)) return 0;
  return std::min(seconds, secondsLeft());
}

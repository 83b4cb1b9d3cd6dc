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

}  // namespace

double RequestRetryLimit::seconds() {
  if (const char* hook = secure_getenv(kTestSecondsVariable)) {
    char* end = nullptr;
    const double value = std::strtod(hook, &end);
    if (end != hook && *end == '\0' && value > 0 && value <= kSeconds) return value;
  }
  return kSeconds;
}

double RequestRetryLimit::statusIntervalSeconds() {
  double timeout = UserDefaults::doubleForKey(kTimeoutDefaultKey);
  if (!(timeout > 0)) timeout = kDefaultTimeoutSeconds;
  return std::clamp(timeout, kMinStatusIntervalSeconds, kMaxStatusIntervalSeconds);
}

RequestRetryLimit::RequestRetryLimit() : limitSeconds_(seconds()) {}

bool RequestRetryLimit::allowsRetry(const std::string& requestText, const Error& lastError) {
  const auto now = std::chrono::steady_clock::now();
  if (!firstFailure_) {
    firstFailure_ = now;
    return true;
  }
  const double failingSeconds = std::chrono::duration<double>(now - *firstFailure_).count();
  if (failingSeconds <= limitSeconds_) return true;
  VTLogError("%@ has failed for %.0f seconds, longer than retries go on; giving up: %@", requestText,
             failingSeconds, lastError);
  return false;
}

/*
 * Counts the failures of one error domain, works out the growing pause between retries and logs
 * the outcome. For each failure countAndCheckLimit() has to run first, because it clears the
 * no-pause mark that a deriving policy may then set. pauseBeforeRetry() reads that mark
 * afterwards.
 */
#include "keelson/googledrive/GoogleRetryRules.h"

#include <algorithm>

#include "keelson/shared/Log.h"

GoogleRetryRules::GoogleRetryRules(std::string countedDomain, std::string method, std::string url,
                                   const char* noRetryText, bool pauseOnlyWhenTransient)
    : countedDomain_(std::move(countedDomain)),
      method_(std::move(method)),
      url_(std::move(url)),
      noRetryText_(noRetryText),
      pauseOnlyWhenTransient_(pauseOnlyWhenTransient) {}

bool GoogleRetryRules::countAndCheckLimit(const Error& error) {
  noPause_ = false;
  // Errors of other domains neither count nor end the loop here, however many there are.
  if (error.domain() != countedDomain_) return false;
  ++failures_;
  if (failures_ < kMaxCountedFailures) return false;
  VTLogError("retried %ld times; giving up: %@ %@: %@", static_cast<long>(failures_), method_, url_, error);
  return true;
}

double GoogleRetryRules::pauseBeforeRetry(const Error& error, bool wasTransient, ServiceRetryState& state,
                                          ServiceRequestEnvironment& environment) {
  (void)error;
  if (noPause_) return 0;
  if (pauseOnlyWhenTransient_ && !wasTransient) return 0;
  // With a base of 8 and a random remainder of 250 the pause is 8.25 seconds; the base then
  // becomes 16 and stays there.
  const double pause = static_cast<double>(environment.random() % 1000) / 1000.0 + state.backoffSeconds;
  state.backoffSeconds = std::min(kMaxBackoffSeconds, state.backoffSeconds * 2);
  return pause;
}

void GoogleRetryRules::willReportWithoutRetry(const Error& error) {
  VTLogDebug(noRetryText_, method_, url_, error);
}

void GoogleRetryRules::willSleep(double seconds) { VTLogDebug("sleeping for %0.1f seconds", seconds); }

void GoogleRetryRules::willRetry(const Error& error) { VTLogDetail("retrying %@ %@: %@", method_, url_, error); }

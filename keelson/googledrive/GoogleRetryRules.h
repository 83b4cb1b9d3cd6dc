#pragma once
// The retry rules the Google clients share (Drive and Cloud Storage): the
// counted attempt limit, the pause and the log lines. Each client's policy
// adds which errors are retried on its own authority.
//
// One object per request loop, on one thread.
#include <string>

#include "keelson/servicerequest/ServiceRetryPolicy.h"

class GoogleRetryRules : public ServiceRetryPolicy {
 public:
  // Failures in the client's own domain end the loop at this count.
  static constexpr int kMaxCountedFailures = 7;
  static constexpr double kMaxBackoffSeconds = 16.0;

  // `countedDomain`: the domain whose failures count. `requestText` names
  // the API request in the log lines. `noRetryText`: the debug line for a
  // failure that is not retried ("requested failed and no retry requested:
  // %@ %@: %@" or its twin).
  GoogleRetryRules(std::string countedDomain, std::string method, std::string url, const char* noRetryText,
                   bool pauseOnlyWhenTransient);

  // Counts the failure; true when it is the last one allowed (logged).
  bool countAndCheckLimit(const Error& error);
  // The pause: rand() % 1000 / 1000 plus the base, which then doubles up
  // to 16 s; none when `pauseOnlyWhenTransient` and the error is not
  // transient, or when `noPause` was set for this failure.
  double pauseBeforeRetry(const Error& error, bool wasTransient, ServiceRetryState& state,
                          ServiceRequestEnvironment& environment) override;
  void willReportWithoutRetry(const Error& error) override;
  void willSleep(double seconds) override;
  void willRetry(const Error& error) override;

 protected:
  // Set by actionForError for a retry that takes no pause (a token renewal).
  bool noPause_ = false;

 private:
  const std::string countedDomain_;
  const std::string method_;
  const std::string url_;
  const char* const noRetryText_;
  const bool pauseOnlyWhenTransient_;
  int failures_ = 0;
};

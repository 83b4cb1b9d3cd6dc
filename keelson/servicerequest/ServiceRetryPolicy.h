#pragma once
// The retry rules of one service, as ServiceRetryLoop applies them: for the
// error of each failed attempt, whether to stop, to retry on the loop's own
// authority, or to retry only if the TargetConnectionDelegate agrees; the
// pause before the next attempt; and the bounds.
//
// A policy object serves one request (it may hold that request's state and
// act on it, for instance fetch a new access token) on one thread.
#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/shared/Error.h"

// What the loop knows of one request's retries so far.
struct ServiceRetryState {
  // Retries made so far (n): 0 while the first attempt is judged.
  int retries = 0;
  // How many of them were made without asking.
  int retriesWithoutAsking = 0;
  // The back-off base (b) in seconds; the policy sets its start and growth.
  double backoffSeconds = 1.0;
};

class ServiceRetryPolicy {
 public:
  enum class Action {
    kStop,                // report the error
    kRetryWithoutAsking,  // retry on the loop's own authority
    kAskDelegate,         // retry only if the delegate answers yes
  };

  virtual ~ServiceRetryPolicy() = default;

  // The start of the back-off base.
  virtual double initialBackoffSeconds() const { return 1.0; }
  // What to do about the failed attempt's `error`; `wasTransient` is
  // isTransientError() of it. The policy may replace the error (with
  // kStop), for instance by the failure of a token fetch.
  virtual Action actionForError(Error& error, bool wasTransient, const ServiceRetryState& state) = 0;
  // Seconds to pause before the next attempt (0: none), and the next
  // back-off base in `state`. `wasTransient` is isTransientError() of the
  // attempt's error, as it was before actionForError().
  virtual double pauseBeforeRetry(const Error& error, bool wasTransient, ServiceRetryState& state,
                                  ServiceRequestEnvironment& environment) = 0;
  // Attempts in all, the first included (0: no bound).
  virtual int maxAttempts() const { return 0; }
  // Retries made without asking (0: no bound of its own).
  virtual int maxRetriesWithoutAsking() const { return 0; }

  // The service's log lines at each step; none by default.
  virtual void attemptDidFail(const Error& error) { (void)error; }
  // The error is reported because it is not retried, or because the
  // delegate answered no (then `error` is the one it left).
  virtual void willReportWithoutRetry(const Error& error) { (void)error; }
  // maxAttempts() attempts have failed.
  virtual void willGiveUp(int attempts, const Error& error) { (void)attempts, (void)error; }
  virtual void willSleep(double seconds) { (void)seconds; }
  virtual void willRetry(const Error& error) { (void)error; }
};

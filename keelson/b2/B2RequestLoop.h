#pragma once
// The retry loops every B2 call runs around its single exchange, and what
// they share: the retry decision, the pause between attempts, and the
// release of the pool locks while a thread pauses.
//
// After a failed attempt that may be retried (a transient error, or any
// error with code 401 in the request and upload loops) the
// TargetConnectionDelegate is asked (no delegate answers no). Its answer is
// heeded only from the third failed attempt on: the first two retryable
// failures are retried whatever it says. kMaxAttempts attempts at most are
// made, and none once the failures have gone on for longer than
// RequestRetryLimit's bound. Any other failure ends the loop at once,
// without asking.
//
// The pause: the error's "b2RetryAfter" seconds; when the answer named none
// (or zero or less), 1 to 1.999 seconds in steps of a millisecond from the
// C library's generator. It never grows from attempt to attempt, and it is
// cut to the time left of RequestRetryLimit's bound, so the attempt after
// it still comes within the bound. The delegate has been asked with the
// failure just before it (the restore tells its parent); while it runs the
// delegate is asked again every kCancelPollSeconds, with the failure once
// per retry-status interval (RequestRetryLimit::statusIntervalSeconds())
// and otherwise without an error, so a cancel ends the wait early: from the
// third failed attempt on the loop then fails at once with the delegate's
// error; before that the next attempt is simply made sooner.
// The pool locks the pausing thread holds (see PoolLockScope) are released
// for the pause and taken again in their order afterwards, so one thread's
// pause never stalls another thread's check-out.
//
// Request loop (run): check out the thread's account authorization, make
// the attempt; after a success check it back in; after a failure check it
// back in unless the code was 401, which drops it so that the next
// check-out authorizes anew. A failed check-out ends the loop with its
// error. Upload loop (runUpload): the thread's upload URL is checked out
// before every attempt, checked back in after a success only; every failed
// attempt drops it, so the next attempt fetches a new one.
//
// Both log "request failed and no retry requested: %@" when the delegate
// stops them, and the caller's failure text (a format with one "%@" for the
// error's description) when they give up.
#include <functional>
#include <mutex>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/b2/B2UploadConfig.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2RequestLoop {
 public:
  static constexpr int kMaxAttempts = 10;
  static constexpr int kFirstHeededAttempt = 3;
  static constexpr double kCancelPollSeconds = 0.2;

  B2RequestLoop() = delete;

  using Attempt = std::function<bool(const B2Config& config, Error* error)>;
  using UploadAttempt = std::function<bool(const B2UploadConfig& config, Error* error)>;

  // The request loop; `attempt` keeps its own result and returns whether it
  // succeeded. `afterFailedAttempt` (may be empty) runs after every failed
  // attempt.
  static bool run(const B2Account& account, TargetConnectionDelegate* delegate, const char* failureFormat,
                  const Attempt& attempt, const std::function<void()>& afterFailedAttempt, Error* error);
  // The upload loop for one bucket.
  static bool runUpload(const B2Account& account, const std::string& bucketId, TargetConnectionDelegate* delegate,
                        const char* failureFormat, const UploadAttempt& attempt, Error* error);

  // After failed attempt number `attempt` (from 1) with `*error`, which the
  // caller has found retryable: applies the request's time bound `limit`,
  // asks the delegate, applies the attempt limit and pauses. True: make the
  // next attempt. False: stop with `*error` (possibly the delegate's).
  static bool shouldRetry(int attempt, RequestRetryLimit& limit, TargetConnectionDelegate* delegate, Error* error);

  // The pause the error asks for (see above).
  static double secondsToSleep(const Error& error);

  // The pause itself: the real one waits on the calling thread as told
  // above. Tests put in their own (process-wide; returns the previous one);
  // it then replaces the whole wait, cancel polling included.
  using Sleeper = std::function<void(double seconds)>;
  static Sleeper setSleeper(Sleeper sleeper);

  // Marks a locked pool lock as held by the calling thread for the scope's
  // life, so that a pause on this thread releases it meanwhile. Scopes nest
  // in lock order (the upload pool's before the account pool's).
  class PoolLockScope {
   public:
    explicit PoolLockScope(std::unique_lock<std::mutex>& lock);
    ~PoolLockScope();
    PoolLockScope(const PoolLockScope&) = delete;
    PoolLockScope& operator=(const PoolLockScope&) = delete;
  };

  // The calling thread's identity as the pools key it: its thread handle as
  // an unsigned 64-bit number.
  static uint64_t currentThreadIdentity();

 private:
  // False when the delegate answered no during the wait (its error, when it
  // gave one, is in `cancelError`). `failure` is what the wait is for.
  static bool pause(double seconds, const Error& failure, TargetConnectionDelegate* delegate, Error* cancelError);
};

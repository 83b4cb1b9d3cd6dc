#include "keelson/b2/B2RequestLoop.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "keelson/b2/B2ConfigFactory.h"
#include "keelson/b2/B2ErrorResult.h"
#include "keelson/b2/B2UploadConfigFactory.h"
#include "keelson/servicerequest/TargetConnectionWaitScope.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

namespace {

constexpr int64_t kUnauthorized = 401;

std::mutex sleeperLock;
B2RequestLoop::Sleeper& currentSleeper() {
  static B2RequestLoop::Sleeper* sleeper = new B2RequestLoop::Sleeper();
  return *sleeper;
}

// The pool locks the calling thread holds, in the order it took them.
thread_local std::vector<std::unique_lock<std::mutex>*> heldPoolLocks;

bool isRetryable(const Error& e, bool unauthorizedToo) {
  return (unauthorizedToo && e.code() == kUnauthorized) || isTransientError(e);
}

}  // namespace

B2RequestLoop::PoolLockScope::PoolLockScope(std::unique_lock<std::mutex>& lock) { heldPoolLocks.push_back(&lock); }

B2RequestLoop::PoolLockScope::~PoolLockScope() { heldPoolLocks.pop_back(); }

uint64_t B2RequestLoop::currentThreadIdentity() { return static_cast<uint64_t>(pthread_self()); }

B2RequestLoop::Sleeper B2RequestLoop::setSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(sleeperLock);
  Sleeper previous = std::move(currentSleeper());
  currentSleeper() = std::move(sleeper);
  return previous;
}

double B2RequestLoop::secondsToSleep(const Error& error) {
  double t = 0;
  if (const ErrorValue* v = error.entry(B2ErrorResult::kErrorKeyB2RetryAfter)) {
    if (const int64_t* i = std::get_if<int64_t>(v)) t = static_cast<double>(*i);
    if (const double* d = std::get_if<double>(v)) t = *d;
  }
  // A server's wish is honoured as it stands here; the loop cuts it to the
  // time left of the request's bound.
  if (!(t > 0)) t = 1.0 + static_cast<double>(random() % 1000) / 1000.0;
  return t;
}

bool B2RequestLoop::pause(double seconds, const Error& failure, TargetConnectionDelegate* delegate,
                          Error* cancelError) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(sleeperLock);
    sleeper = currentSleeper();
  }
  // Released in reverse order, taken again in order: the lock order holds.
  const std::vector<std::unique_lock<std::mutex>*> held = heldPoolLocks;
  for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->unlock();
  bool waitedFully = true;
  if (sleeper) {
    sleeper(seconds);
  } else {
    using Clock = std::chrono::steady_clock;
    const Clock::duration slice =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kCancelPollSeconds));
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Through a long pause the delegate hears of the failure again once per
    // retry-status interval (the restore tells its parent); the other
    // questions carry no error, and only learn whether to go on.
    const Clock::duration interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(RequestRetryLimit::statusIntervalSeconds()));
    Clock::time_point lastTold = Clock::now();
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= end) break;
      if (delegate) {
        Error e;
        if (now - lastTold >= interval) {
          e = failure;
          lastTold = now;
        }
        if (!delegate->targetConnectionShouldRetryOnTransientError(&e)) {
          if (cancelError && !e.isEmpty()) *cancelError = std::move(e);
          waitedFully = false;
          break;
        }
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, slice));
    }
  }
  for (std::unique_lock<std::mutex>* lock : held) lock->lock();
  return waitedFully;
}

bool B2RequestLoop::shouldRetry(int attempt, RequestRetryLimit& limit, TargetConnectionDelegate* delegate,
                                Error* error) {
  if (!limit.allowsRetry("b2 API call", *error)) return false;
  // The pause comes from the service's own answer, before the delegate may
  // put another error in its place, and ends within the request's bound.
  const double seconds = limit.pauseWithinBound(secondsToSleep(*error));
  const Error failure = *error;
  const bool answer = delegate && delegate->targetConnectionShouldRetryOnTransientError(error);
  if (attempt >= kFirstHeededAttempt && !answer) {
    VTLogDebug("request failed and no retry requested: %@", *error);
    return false;
  }
  if (attempt >= kMaxAttempts) return false;
  VTLogDebug("sleeping for %0.1f seconds", seconds);
  Error cancelError;
  if (!pause(seconds, failure, delegate, &cancelError) && attempt >= kFirstHeededAttempt) {
    // The delegate said no while the thread waited, at a point where its
    // answer is heeded: stop now instead of after the wait.
    if (!cancelError.isEmpty()) *error = std::move(cancelError);
    VTLogDebug("request failed and no retry requested: %@", *error);
    return false;
  }
  VTLogDetail("retrying");
  return true;
}

bool B2RequestLoop::run(const B2Account& account, TargetConnectionDelegate* delegate, const char* failureFormat,
                        const Attempt& attempt, const std::function<void()>& afterFailedAttempt, Error* error) {
  // A transfer that lasts is told to the delegate, and its cancel stops it.
  TargetConnectionWaitScope waitScope(delegate);
  B2ConfigFactory& factory = B2ConfigFactory::sharedB2ConfigFactory();
  Error e;
  std::optional<B2Config> config = factory.acquireB2ConfigForKeyId(account, delegate, &e);
  RequestRetryLimit limit;
  for (int r = 1; config; ++r) {
    if (attempt(*config, &e)) {
      factory.releaseB2Config(*config, account);
      return true;
    }
    if (afterFailedAttempt) afterFailedAttempt();
    // A refused token is dropped, so the next check-out authorizes anew.
    if (e.code() != kUnauthorized) factory.releaseB2Config(*config, account);
    config.reset();
    if (!isRetryable(e, true) || !shouldRetry(r, limit, delegate, &e)) break;
    config = factory.acquireB2ConfigForKeyId(account, delegate, &e);
  }
  VTLogDebug(failureFormat, e.description());
  setError(error, std::move(e));
  return false;
}

bool B2RequestLoop::runUpload(const B2Account& account, const std::string& bucketId,
                              TargetConnectionDelegate* delegate, const char* failureFormat,
                              const UploadAttempt& attempt, Error* error) {
  // A transfer that lasts is told to the delegate, and its cancel stops it.
  TargetConnectionWaitScope waitScope(delegate);
  B2UploadConfigFactory& factory = B2UploadConfigFactory::sharedB2UploadConfigFactory();
  Error e;
  RequestRetryLimit limit;
  for (int r = 1;; ++r) {
    std::optional<B2UploadConfig> config =
        factory.acquireB2UploadConfigForKeyId(account, bucketId, delegate, &e);
    if (!config) break;
    if (attempt(*config, &e)) {
      factory.releaseB2UploadConfig(*config, account, bucketId);
      return true;
    }
    // Never checked back in: the next attempt gets a new upload URL.
    if (!isRetryable(e, true) || !shouldRetry(r, limit, delegate, &e)) break;
  }
  VTLogDebug(failureFormat, e.description());
  setError(error, std::move(e));
  return false;
}

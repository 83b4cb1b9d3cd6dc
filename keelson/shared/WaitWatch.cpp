/*
 * Judges a wait at each step: first the listener's cancel, then the scope's bound, then a report
 * if one is due. The scope's setting and the start time are taken at construction, so a scope
 * opened later does not change a running wait. Every path that returns false passes an error to
 * the caller first.
 */
#include "keelson/shared/WaitWatch.h"

WaitWatch::WaitWatch(WaitListener::Kind kind, std::string what)
    : setting_(WaitScope::current()),
      kind_(kind),
      what_(std::move(what)),
      started_(Clock::now()),
      lastTold_(started_) {}

double WaitWatch::seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

WaitListener::Status WaitWatch::status(double seconds, uint64_t bytes) const {
  WaitListener::Status s{kind_, what_, seconds, bytes, Error()};
  if (failure_) {
    s.failure = failure_(seconds);
  } else {
    switch (kind_) {
      case WaitListener::Kind::kServer:
        s.failure = Error::make(kErrorDomain, -1, "%@: timeout (still waiting for the server after %.0f seconds)",
                                what_, seconds);
        break;
      case WaitListener::Kind::kTransfer:
        s.failure = Error::make(kErrorDomain, -1, "%@: still in flight after %.0f seconds (%llu bytes so far)",
                                what_, seconds, static_cast<unsigned long long>(bytes));
        break;
      case WaitListener::Kind::kLock:
        s.failure = Error::make(kErrorDomain, -1, "%@: still held by another process after %.0f seconds", what_,
                                seconds);
        break;
    }
  }
  return s;
}

bool WaitWatch::step(Error* error, uint64_t bytes) {
  WaitListener* listener = setting_.listener;
  // A bound needs both an error from setLimit and a positive limit in the scope; either one alone
  // does not end the wait.
  const bool bounded = limitError_ && setting_.limitSeconds > 0;
  if (!listener && !bounded) return true;
  if (listener) {
    Error cancel;
    if (listener->waitShouldEnd(&cancel)) {
      if (cancel.isEmpty()) cancel = Error::make(kErrorDomain, -1, "%@: the wait was ended", what_);
      setError(error, std::move(cancel));
      return false;
    }
  }
  const Clock::time_point now = Clock::now();
  const double lasted = std::chrono::duration<double>(now - started_).count();
  if (bounded && lasted >= setting_.limitSeconds) {
    Error failure = limitError_(lasted);
    if (listener) listener->waitReachedLimit(status(lasted, bytes), failure);
    setError(error, std::move(failure));
    return false;
  }
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(setting_.statusIntervalSeconds));
  if (listener && now - lastTold_ >= interval) {
    // Reports keep to whole intervals since the start, however late the
    // step that makes one comes.
    if (interval > Clock::duration::zero()) {
      // With an interval of 30 seconds and the last mark at 0, a step at 95 seconds moves the mark
      // to 90, so the next report is due at 120 and not at 125.
      lastTold_ += interval * ((now - lastTold_) / interval);
    } else {
      // An interval of zero reports at every step, and must not reach the division above.
      lastTold_ = now;
    }
    WaitListener::Status s = status(lasted, bytes);
    Error answer;
    if (!listener->waitIsLasting(s, &answer)) {
      setError(error, answer.isEmpty() ? std::move(s.failure) : std::move(answer));
      return false;
    }
  }
  return true;
}

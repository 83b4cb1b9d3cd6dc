#pragma once
// One wait of the calling thread under the rule of its innermost WaitScope
// (see WaitListener for the rule): made when the wait begins, asked at each
// step of it (step(), at least once a second), dropped when it ends. Only
// the steps ask the listener, on the waiting thread; without a listener in
// the scope a step asks nothing and costs next to nothing.
//
// Not copyable; one thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "keelson/shared/Error.h"
#include "keelson/shared/WaitListener.h"
#include "keelson/shared/WaitScope.h"

class WaitWatch {
 public:
  static constexpr const char* kErrorDomain = "WaitErrorDomain";

  // An error of the wait after `seconds` of it.
  using ErrorAfter = std::function<Error(double seconds)>;

  // `what` names what is waited for in the reports (see
  // WaitListener::Status).
  WaitWatch(WaitListener::Kind kind, std::string what);
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // The wait as a transient failure in its reports; by default an error
  // of kErrorDomain, -1, that says what is waited for and how long.
  void setFailure(ErrorAfter failure) { failure_ = std::move(failure); }
  // Makes the scope's bound apply to this wait: once it has lasted as long,
  // the next step fails with `limitError` (and the listener hears of it).
  // Without a bound in the scope the wait has none.
  void setLimit(ErrorAfter limitError) { limitError_ = std::move(limitError); }

  // One step of the wait, after `bytes` moved so far: true while it may go
  // on; false with the error in `error` when it must end (a cancel, a no
  // to its report, its bound).
  bool step(Error* error, uint64_t bytes = 0);

  // How long the wait has lasted.
  double seconds() const;
  // The scope's status interval.
  double statusIntervalSeconds() const { return setting_.statusIntervalSeconds; }

 private:
  using Clock = std::chrono::steady_clock;
  WaitListener::Status status(double seconds, uint64_t bytes) const;

  const WaitScope::Setting setting_;
  const WaitListener::Kind kind_;
  const std::string what_;
  const Clock::time_point started_;
  Clock::time_point lastTold_;
  ErrorAfter failure_;
  ErrorAfter limitError_;
};

/*
 * Keeps one process-wide record of when a run of failures began and of the first refusal it led
 * to. noteFailure opens or extends the run, seconds measures it, and noteData in the header ends
 * it through endStreak. One mutex guards the times and the kept refusal; open_ and givenUp_ change
 * only under it, yet noteData and hasGivenUp read them without locking.
 */
#include "keelson/http/TargetFailureStreak.h"

#include <chrono>
#include <mutex>

#include "keelson/http/RequestRetryLimit.h"

namespace {

struct StreakState {
  std::mutex lock;  // "target failure streak lock": guards the members below
  TargetFailureStreak::Clock clock;
  double start = 0;
  double lastFailure = 0;
  std::optional<TargetFailureStreak::GiveUp> giveUp;
};

StreakState& state() {
  static StreakState* s = new StreakState();  // used by threads until the process ends
  return *s;
}

double nowLocked(StreakState& s) {
  // Runs with the lock held, so a test clock must not call back into the locking methods here.
  if (s.clock) return s.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void TargetFailureStreak::setInForce(bool inForce) {
  inForce_.store(inForce);
  if (!inForce) reset();
}

void TargetFailureStreak::noteFailure() {
  if (!inForce_.load()) return;
  // Read outside the lock: the time-out comes from the user defaults file.
  const double gapSeconds = RequestRetryLimit::seconds() + RequestRetryLimit::timeoutSeconds();
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  const double now = nowLocked(s);
  // With a gap of 660 seconds, failures at 0, 500 and 1100 keep start at 0; one at 1800 comes 700
  // later and restarts the streak there.
  if (!open_.load(std::memory_order_relaxed) || now - s.lastFailure > gapSeconds) {
    s.start = now;
    open_.store(true, std::memory_order_relaxed);
  }
  s.lastFailure = now;
}

void TargetFailureStreak::endStreak() {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  open_.store(false, std::memory_order_relaxed);
}

double TargetFailureStreak::seconds() {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!open_.load(std::memory_order_relaxed)) return 0;
  const double seconds = nowLocked(s) - s.start;
  return seconds > 0 ? seconds : 0;
}

void TargetFailureStreak::noteGivenUp(const std::string& requestText, const Error& lastError, double streakSeconds) {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.giveUp) return;
  s.giveUp = GiveUp{requestText, lastError, streakSeconds};
  givenUp_.store(true, std::memory_order_release);
}

std::optional<TargetFailureStreak::GiveUp> TargetFailureStreak::giveUp() {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.giveUp;
}

void TargetFailureStreak::reset() {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  open_.store(false, std::memory_order_relaxed);
  s.giveUp.reset();
  givenUp_.store(false, std::memory_order_release);
}

void TargetFailureStreak::setClockForTesting(Clock clock) {
  StreakState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clock = std::move(clock);
  // Times taken on the old clock cannot be compared with the new one's, so an open streak ends; a
  // kept give-up stays.
  open_.store(false, std::memory_order_relaxed);
}

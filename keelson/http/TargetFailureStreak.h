#pragma once
// How long the storage target has sent nothing: the process's run of
// transient failures, from the first failure that a retry loop meets after
// the target last sent something, until the target sends something again.
// A process talks to one target (a restore), so one streak serves all its
// threads and requests. The retry loops note each failure they would retry
// (RequestRetryLimit::allowsRetry does it for them); a request that
// succeeds, and every piece of data a transfer delivers (the body of a
// successful HTTP answer, the data of an SFTP read, the entries of an SFTP
// listing), ends the streak. A wait that is not failing (an archived pack
// being restored, a slow listing or transfer that moves) therefore never
// lasts as a streak: its requests answer.
//
// A streak that has lasted RequestRetryLimit's bound means that every
// request of that time failed or waited without an answer: the retry loops
// then retry nothing more (each new request of the target fails on its
// first retryable failure), and the first refusal is kept as the process's
// give-up, which the restore driver reads to end the restore with it.
//
// The rule is in force only in a process that puts it in force (the
// restore driver, which talks to one target): elsewhere failures are not
// noted and each request keeps only its own bound.
//
// Failures further apart than the bound and one time-out
// (RequestRetryLimit::timeoutSeconds()) are not one streak: no loop waits
// that long between two attempts, so nothing was being asked of the target
// in between.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class TargetFailureStreak {
 public:
  // Seconds on a clock that only moves forward.
  using Clock = std::function<double()>;

  // A transient failure that a retry loop is about to retry.
  static void noteFailure();
  // The target answered or sent data: the streak, if any, ends. One atomic
  // load when there is none, so transfers call it for every piece.
  static void noteData() {
    if (open_.load(std::memory_order_relaxed)) endStreak();
  }
  // Seconds since the streak began; 0 without one.
  static double seconds();

  // A request was refused because the streak had lasted the bound: kept
  // (the first one only) with the request's text, its last error and the
  // streak's length, until reset().
  static void noteGivenUp(const std::string& requestText, const Error& lastError, double streakSeconds);
  struct GiveUp {
    std::string requestText;
    Error lastError;
    double streakSeconds = 0;
  };
  static std::optional<GiveUp> giveUp();
  static bool hasGivenUp() { return givenUp_.load(std::memory_order_acquire); }

  // Puts the rule in force for the process, or out of it.
  static void setInForce(bool inForce);
  // No streak and no give-up (a restore starts clean; tests).
  static void reset();
  // Tests: the clock streaks are measured on (null: the steady clock).
  static void setClockForTesting(Clock clock);

 private:
  static void endStreak();
  static inline std::atomic<bool> inForce_{false};
  static inline std::atomic<bool> open_{false};
  static inline std::atomic<bool> givenUp_{false};
};

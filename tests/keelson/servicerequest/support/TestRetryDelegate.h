#pragma once
// A TargetConnectionDelegate for the service-client tests that answers yes
// or no, counts the questions, and (as RetryWaitCancellation) reports a
// cancel once cancel() was called; after that it answers no too, as the
// restore driver does. Header-only.
#include <atomic>

#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class TestRetryDelegate : public TargetConnectionDelegate, public RetryWaitCancellation {
 public:
  static constexpr const char* kCancelDomain = "TestDelegateDomain";

  explicit TestRetryDelegate(bool answer = true) : answer_(answer) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    ++asked;
    if (cancelled_ || !answer_) {
      if (error) *error = Error(kCancelDomain, -7, "cancel requested");
      return false;
    }
    return true;
  }
  bool retryWaitShouldEnd(Error* error) override {
    if (!cancelled_) return false;
    if (error) *error = Error(kCancelDomain, -7, "cancel requested");
    return true;
  }
  void cancel() { cancelled_ = true; }

  std::atomic<int> asked{0};

 private:
  const bool answer_;
  std::atomic<bool> cancelled_{false};
};

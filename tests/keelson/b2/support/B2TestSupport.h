#pragma once
// Small pieces the B2 tests share: a delegate that records its questions,
// a sleeper that records the pauses instead of taking them (optionally
// blocking until released), and byte helpers.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Data.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

// Answers with `answer(question number)` (from 1); a no leaves "cancel
// requested" (-7) in the slot.
class ScriptedDelegate : public TargetConnectionDelegate {
 public:
  explicit ScriptedDelegate(std::function<bool(int)> answer) : answer_(std::move(answer)) {}
  explicit ScriptedDelegate(bool answer = true) : answer_([answer](int) { return answer; }) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    const int n = ++asked;
    const bool yes = answer_(n);
    if (!yes && error) *error = Error("TestDelegateDomain", -7, "cancel requested");
    return yes;
  }
  std::atomic<int> asked{0};

 private:
  std::function<bool(int)> answer_;
};

// Installs itself as the B2 retry loops' sleeper for its lifetime.
class RecordingSleeper {
 public:
  RecordingSleeper() {
    previous_ = B2RequestLoop::setSleeper([this](double s) {
      std::unique_lock<std::mutex> lock(lock_);
      pauses_.push_back(s);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    });
  }
  ~RecordingSleeper() {
    release();
    B2RequestLoop::setSleeper(previous_);
  }
  std::vector<double> pauses() {
    std::lock_guard<std::mutex> lock(lock_);
    return pauses_;
  }
  // From now on a pause blocks until release().
  void hold() {
    std::lock_guard<std::mutex> lock(lock_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `n` pauses have begun.
  void waitForPauses(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return pauses_.size() >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<double> pauses_;
  B2RequestLoop::Sleeper previous_;
};

inline Data dataOf(const std::string& s) { return Data(s.begin(), s.end()); }
inline std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

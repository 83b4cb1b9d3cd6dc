#pragma once
// Test stand-ins for the retry loops' surroundings, header-only so that
// the request-core, Graph, Dropbox and restore tests can all use them:
// - FakeServiceEnvironment: a clock that only moves when a pause is taken,
//   pauses recorded instead of slept, a fixed sequence of "random" numbers;
//   it can also play a cancel that arrives during the k-th pause.
// - ScopedStandardEnvironment: installs an environment as the process-wide
//   one for its lifetime.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"

class FakeServiceEnvironment : public ServiceRequestEnvironment {
 public:
  explicit FakeServiceEnvironment(std::vector<uint32_t> randoms = {0}, double startTime = 1700000000.0)
      : randoms_(std::move(randoms)), now_(startTime) {}

  Date now() override {
    std::lock_guard<std::mutex> guard(lock_);
    return Date(now_);
  }
  // The clock of the retry bound moves with now().
  double steadySeconds() override {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    now_ += seconds;
  }
  bool sleep(double seconds, const std::function<bool()>& shouldEnd) override {
    size_t index;
    {
      std::lock_guard<std::mutex> guard(lock_);
      index = pauses_.size();
      pauses_.push_back(seconds);
    }
    if (shouldEnd && shouldEnd()) return false;
    if (onPause_) onPause_(index);
    if (shouldEnd && shouldEnd()) {
      std::lock_guard<std::mutex> guard(lock_);
      now_ += seconds / 2;
      return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    now_ += seconds;
    return true;
  }
  uint32_t random() override {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t r = randoms_[randomIndex_ % randoms_.size()];
    ++randomIndex_;
    return r;
  }

  // Called in the middle of pause number `index` (from 0), before the
  // pause's end is checked once more.
  void setOnPause(std::function<void(size_t index)> onPause) { onPause_ = std::move(onPause); }
  std::vector<double> pauses() {
    std::lock_guard<std::mutex> guard(lock_);
    return pauses_;
  }

 private:
  std::mutex lock_;
  std::vector<uint32_t> randoms_;
  size_t randomIndex_ = 0;
  double now_;
  std::vector<double> pauses_;
  std::function<void(size_t)> onPause_;
};

class ScopedStandardEnvironment {
 public:
  explicit ScopedStandardEnvironment(std::shared_ptr<ServiceRequestEnvironment> environment)
      : previous_(ServiceRequestEnvironment::setStandard(std::move(environment))) {}
  ~ScopedStandardEnvironment() { ServiceRequestEnvironment::setStandard(previous_); }
  ScopedStandardEnvironment(const ScopedStandardEnvironment&) = delete;
  ScopedStandardEnvironment& operator=(const ScopedStandardEnvironment&) = delete;

 private:
  std::shared_ptr<ServiceRequestEnvironment> previous_;
};

/*
 * Supplies the process-wide environment and its system implementation: clocks, an interruptible
 * sleep and random numbers. The shared slot is filled on first use and swapped under one lock,
 * while each system environment guards its random engine with a lock of its own.
 */
#include "keelson/servicerequest/ServiceRequestEnvironment.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace {

std::mutex standardLock;
std::shared_ptr<ServiceRequestEnvironment>& standardSlot() {
  // Never deleted, so threads still running during exit do not find it destroyed.
  static auto* slot = new std::shared_ptr<ServiceRequestEnvironment>();
  return *slot;
}

// The sleep is cut into slices so that a cancel ends it soon.
constexpr double kSliceSeconds = 0.25;

}  // namespace

std::shared_ptr<ServiceRequestEnvironment> ServiceRequestEnvironment::standard() {
  std::lock_guard<std::mutex> guard(standardLock);
  std::shared_ptr<ServiceRequestEnvironment>& slot = standardSlot();
  if (!slot) slot = std::make_shared<SystemServiceRequestEnvironment>();
  // The caller gets its own reference, so a later setStandard() does not take the environment away
  // from it.
  return slot;
}

std::shared_ptr<ServiceRequestEnvironment> ServiceRequestEnvironment::setStandard(
    std::shared_ptr<ServiceRequestEnvironment> environment) {
  std::lock_guard<std::mutex> guard(standardLock);
  std::shared_ptr<ServiceRequestEnvironment> previous = std::move(standardSlot());
  // A null leaves the slot empty, and the next standard() call then makes a new system
  // environment.
  standardSlot() = std::move(environment);
  return previous;
}

// The clock's zero point is arbitrary, so only differences between two readings mean anything.
double ServiceRequestEnvironment::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct SystemServiceRequestEnvironment::Generator {
  std::mutex lock;  // guards engine
  std::mt19937 engine{std::random_device()()};
};

SystemServiceRequestEnvironment::SystemServiceRequestEnvironment() : generator_(std::make_unique<Generator>()) {}

// Defined here because unique_ptr can delete Generator only where the type is complete.
SystemServiceRequestEnvironment::~SystemServiceRequestEnvironment() = default;

Date SystemServiceRequestEnvironment::now() { return Date::now(); }

bool SystemServiceRequestEnvironment::sleep(double seconds, const std::function<bool()>& shouldEnd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    // Asked before the time check, so even a zero pause can be ended. A 0.6 second wait sleeps
    // about 0.25, 0.25 and 0.1.
    if (shouldEnd && shouldEnd()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    const auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSliceSeconds));
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, slice));
  }
}

uint32_t SystemServiceRequestEnvironment::random() {
  std::lock_guard<std::mutex> guard(generator_->lock);
  // Clearing the top bit keeps the result within 0 to 2147483647, so it stays non-negative as a
  // signed 32-bit integer.
  return static_cast<uint32_t>(generator_->engine() & 0x7fffffffu);
}

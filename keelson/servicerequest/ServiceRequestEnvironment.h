#pragma once
// What the retry loops of the token-based service clients take from the
// world around them: the clocks, the pause between attempts and the
// pseudo-random source of the pauses' jitter. The clients hold a
// std::shared_ptr to one; tests put in their own (a clock they move, a
// sleeper that records the pauses instead of taking them).
//
// standard() is the process-wide one, made on first use and kept until
// exit; setStandard() replaces it for objects made afterwards (tests and
// tools only). Implementations must be safe for use by several threads at
// once: one environment serves every request of a process.
#include <cstdint>
#include <functional>
#include <memory>

#include "keelson/shared/Date.h"

class ServiceRequestEnvironment {
 public:
  virtual ~ServiceRequestEnvironment() = default;

  // The current time.
  virtual Date now() = 0;
  // Seconds on a clock that only moves forward, on which the retry loops
  // measure their bound (RequestRetryLimit); by default the system's steady
  // clock. An environment whose pauses pass no real time moves it with
  // them.
  virtual double steadySeconds();
  // Waits `seconds`. `shouldEnd` (may be empty) is tested before the wait
  // and then at least once a second; the wait ends early when it answers
  // true. Returns true when the whole wait was taken, false when it ended
  // early.
  virtual bool sleep(double seconds, const std::function<bool()>& shouldEnd) = 0;
  // A non-negative pseudo-random integer.
  virtual uint32_t random() = 0;

  // The process-wide environment (the system's clock, a real sleep, a
  // seeded pseudo-random generator).
  static std::shared_ptr<ServiceRequestEnvironment> standard();
  // Replaces it (null: the system one again); returns the previous one.
  static std::shared_ptr<ServiceRequestEnvironment> setStandard(std::shared_ptr<ServiceRequestEnvironment> environment);
};

// The system's environment: Date::now(), a thread sleep in slices of at
// most a quarter second, and std::mt19937 seeded from std::random_device,
// under a lock of its own.
class SystemServiceRequestEnvironment : public ServiceRequestEnvironment {
 public:
  SystemServiceRequestEnvironment();
  ~SystemServiceRequestEnvironment() override;
  Date now() override;
  bool sleep(double seconds, const std::function<bool()>& shouldEnd) override;
  uint32_t random() override;

 private:
  struct Generator;
  std::unique_ptr<Generator> generator_;
};

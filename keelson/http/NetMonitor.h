#pragma once
// The automatic upload throttle's sensor: it watches the system-wide count
// of bytes received and answers, for the caller's current send rate, a
// factor from 0.0001 to 1 by which the caller should scale that rate. The
// factor drops when other traffic has recently been heavy compared with the
// caller's own rate, and recovers over 8 seconds.
//
// Not thread-safe: one monitor serves one stream or sleeper.
#include <cstdint>
#include <functional>
#include <memory>

#include "keelson/shared/Error.h"

struct NetMonSample {
  double timeInterval = 0;  // seconds since 2001-01-01; 0 for no sample
  uint64_t rawBytesIn = 0;  // system-wide count of bytes received
};

class NetMonitor {
 public:
  // Reads the system-wide received and sent byte counts.
  using CounterReader = std::function<bool(uint64_t* bytesIn, uint64_t* bytesOut, Error* error)>;
  // Seconds since 2001-01-01.
  using Clock = std::function<double()>;

  // A monitor over the system's interface counters and the real clock, or
  // null (after logging "failed to get net stats: %@" at error level) when
  // the counters cannot be read.
  static std::unique_ptr<NetMonitor> create();
  // The same over the given counters and clock (tests use it).
  static std::unique_ptr<NetMonitor> create(CounterReader reader, Clock clock);

  // `bytesPerSecond` is the caller's current rate. The first call answers 1.
  double sample(double bytesPerSecond);
  // The mean of the last four sampled rates (of fewer when fewer were
  // sampled; 0 before any).
  double averageBPS() const;

  NetMonitor(const NetMonitor&) = delete;
  NetMonitor& operator=(const NetMonitor&) = delete;

 private:
  NetMonitor(CounterReader reader, Clock clock, NetMonSample first);

  const CounterReader reader_;
  const Clock clock_;
  NetMonSample current_;
  NetMonSample previous_;
  // When other traffic last exceeded the threshold; the distant past at first.
  double thresholdExceededTime_;
  uint64_t sampleCount_ = 0;
  double rates_[4] = {0, 0, 0, 0};
};

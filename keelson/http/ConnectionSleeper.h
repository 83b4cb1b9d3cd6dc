#pragma once
// Paces a sequence of transfers made by one caller (for example the chunks
// of an upload that does not go through HTTPInputStream) as a throttle asks:
// after each transfer the caller reports its size, and the sleeper pauses
// the calling thread as long as the throttle's rate requires.
//
// Not thread-safe: one sleeper serves one sequence of transfers.
#include <cstdint>
#include <functional>
#include <memory>

#include "keelson/http/HTTPThrottle.h"
#include "keelson/http/NetMonitor.h"

class ConnectionSleeper {
 public:
  using Sleeper = std::function<void(double seconds)>;

  ConnectionSleeper();
  // The same with another clock (seconds since 2001-01-01), sleeper and
  // network sensor (null: none, so the automatic throttle never pauses);
  // tests use it.
  ConnectionSleeper(NetMonitor::Clock clock, Sleeper sleeper, std::unique_ptr<NetMonitor> monitor);

  ConnectionSleeper(const ConnectionSleeper&) = delete;
  ConnectionSleeper& operator=(const ConnectionSleeper&) = delete;

  // `bytes` were just transferred. Type 2 (fixed rate R KB/s shared by the
  // throttle's thread count) pauses until the transfers since the previous
  // call have taken their share of time; type 1 pauses up to 0.5 seconds
  // while the network sensor reports heavy other traffic; type 0 never
  // pauses.
  void sleepWithBytesTransmittedThisTime(uint64_t bytes, const HTTPThrottle& throttle);

 private:
  const NetMonitor::Clock clock_;
  const Sleeper sleeper_;
  std::unique_ptr<NetMonitor> netMonitor_;
  bool havePreviousCall_ = false;
  double previousTime_ = 0;
};

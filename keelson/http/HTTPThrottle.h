#pragma once
// How an upload should be slowed down: a value that a data-transfer delegate
// hands back to the connection, which passes it to the request body stream
// (HTTPInputStream) or to a ConnectionSleeper. Copyable; not shared.
#include <cstdint>

class HTTPThrottle {
 public:
  enum : int32_t {
    kHTTPThrottleTypeNone = 0,
    kHTTPThrottleTypeAutomatic = 1,
    kHTTPThrottleTypeFixed = 2,
  };

  // Type 0: no throttling.
  HTTPThrottle() = default;
  // `kbps` (kilobytes per second) is used by type 2 only.
  HTTPThrottle(int32_t type, uint64_t kbps) : throttleType_(type), throttleKBPS_(kbps) {}

  int32_t throttleType() const { return throttleType_; }
  uint64_t throttleKBPS() const { return throttleKBPS_; }
  // The number of transfers that share the rate; 1 for every throttle made.
  uint64_t threadCount() const { return threadCount_; }

 private:
  int32_t throttleType_ = kHTTPThrottleTypeNone;
  uint64_t throttleKBPS_ = 0;
  uint64_t threadCount_ = 1;
};

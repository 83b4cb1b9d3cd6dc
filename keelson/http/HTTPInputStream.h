#pragma once
// The request body stream of an HTTPConnection: it hands the transport the
// body bytes and can slow the upload down as an HTTPThrottle asks (type 2: a
// fixed rate; type 1: automatic, backing off while other traffic is heavy;
// type 0: no throttling, the state it starts in).
//
// The transport reads the stream on the thread that executes the request;
// setHTTPThrottle may be called from any thread (the throttle is guarded by
// the "HTTPThrottle lock").
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "keelson/http/HTTPThrottle.h"
#include "keelson/http/NetMonitor.h"
#include "keelson/shared/Data.h"

class HTTPConnection;

class HTTPInputStream {
 public:
  // Pauses the calling thread for the given number of seconds.
  using Sleeper = std::function<void(double seconds)>;

  // A stream over `data` for `connection`; neither is owned, and both must
  // outlive the stream.
  HTTPInputStream(const HTTPConnection* connection, const Data& data);
  // The same with another clock (seconds since 2001-01-01) and sleeper;
  // tests use it.
  HTTPInputStream(const HTTPConnection* connection, const Data& data, NetMonitor::Clock clock,
                  Sleeper sleeper);
  ~HTTPInputStream();

  HTTPInputStream(const HTTPInputStream&) = delete;
  HTTPInputStream& operator=(const HTTPInputStream&) = delete;

  // Copies the throttle's type and rate.
  void setHTTPThrottle(const HTTPThrottle& throttle);

  // Places up to `maxLength` bytes at `buffer`, after any pause the throttle
  // asks for. Returns the count placed, 0 at the end.
  int64_t read(uint8_t* buffer, uint64_t maxLength);

  // Moves the read position, for a transport that must send the body again
  // (a redirect that keeps the method). False when `offset` lies past the
  // end.
  bool seekToOffset(uint64_t offset);

  uint64_t totalBytesRead() const { return totalBytesRead_; }

 private:
  // How long to wait before this read, and how much it may read at most.
  double throttleDelay(double now, uint64_t* maxLength);

  const HTTPConnection* const connection_;
  const Data& data_;
  uint64_t pos_ = 0;
  const NetMonitor::Clock clock_;
  const Sleeper sleeper_;

  std::mutex throttleLock_;  // "HTTPThrottle lock": guards the two fields below
  int32_t throttleType_ = HTTPThrottle::kHTTPThrottleTypeNone;
  uint64_t throttleKBPS_ = 0;

  bool havePreviousRead_ = false;
  double previousReadTime_ = 0;  // before the previous read's pause
  uint64_t previousReadLength_ = 0;
  uint64_t totalBytesRead_ = 0;
  std::unique_ptr<NetMonitor> netMonitor_;  // made on the first automatic read
  bool netMonitorFailed_ = false;
};

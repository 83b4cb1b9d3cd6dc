/*
 * Serves a request body out of memory and paces its reads. read() takes the time once, lets
 * throttleDelay() shrink the read and name a pause, sleeps, then copies the bytes and records the
 * time and length from which the next call's pause is worked out. The lock covers only the
 * throttle's type and rate; the position, the history and the monitor belong to the reading
 * thread.
 */
#include "keelson/http/HTTPInputStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "keelson/shared/Date.h"
#include "keelson/shared/Log.h"

namespace {

// The automatic throttle never pauses one read longer than this.
constexpr double kMaxAutomaticPause = 0.5;

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

HTTPInputStream::HTTPInputStream(const HTTPConnection* connection, const Data& data)
    : HTTPInputStream(
          connection, data, [] { return Date::now().timeIntervalSinceReferenceDate(); },
          sleepSeconds) {}

HTTPInputStream::HTTPInputStream(const HTTPConnection* connection, const Data& data,
                                 NetMonitor::Clock clock, Sleeper sleeper)
    : connection_(connection), data_(data), clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

HTTPInputStream::~HTTPInputStream() { VTLogDebugObj(connection_, "deallocing HTTPInputStream %p", this); }

void HTTPInputStream::setHTTPThrottle(const HTTPThrottle& throttle) {
  std::lock_guard<std::mutex> lock(throttleLock_);
  throttleType_ = throttle.throttleType();
  throttleKBPS_ = throttle.throttleKBPS();
}

double HTTPInputStream::throttleDelay(double now, uint64_t* maxLength) {
  int32_t type;
  uint64_t kbps;
  {
    // Both fields are copied under one lock, so a concurrent setHTTPThrottle() cannot pair an old
    // type with a new rate, and the lock is free again before read() sleeps.
    std::lock_guard<std::mutex> lock(throttleLock_);
    type = throttleType_;
    kbps = throttleKBPS_;
  }
  if (type == HTTPThrottle::kHTTPThrottleTypeFixed && kbps > 0) {
    // A tenth of a second's worth per read, and each read waits until the
    // previous one has had its share of time.
    uint64_t cap = kbps > UINT64_MAX / 100 ? UINT64_MAX : kbps * 100;
    *maxLength = std::min(*maxLength, cap);
    if (!havePreviousRead_) return 0;
    // At 200 KB/s a previous read of 20,000 bytes is due 0.1 s; if 0.03 s have passed, 0.07 s
    // remain. A result of 0 or less means no pause.
    double due = static_cast<double>(previousReadLength_) / (static_cast<double>(kbps) * 1000);
    return due - (now - previousReadTime_);
  }
  if (type == HTTPThrottle::kHTTPThrottleTypeAutomatic && havePreviousRead_) {
    double elapsed = now - previousReadTime_;
    if (elapsed <= 0) return 0;
    // A failed creation is remembered, so the counters are not tried, and the failure not logged,
    // again on each read.
    if (!netMonitor_ && !netMonitorFailed_) {
      netMonitor_ = NetMonitor::create();
      netMonitorFailed_ = !netMonitor_;
    }
    if (!netMonitor_) return 0;
    double factor = netMonitor_->sample(static_cast<double>(previousReadLength_) / elapsed);
    if (factor < 1) VTLogDebugObj(connection_, "throttle = %f", factor);
    // Stretches the elapsed time by the factor: 0.2 s at factor 0.5 should have been 0.4 s, so the
    // pause is 0.2 s. At 0.25 it would be 0.6 s and is cut to 0.5.
    double pause = factor == 0 ? kMaxAutomaticPause
                               : std::min(elapsed / factor - elapsed, kMaxAutomaticPause);
    if (pause > 0) VTLogDebugObj(connection_, "auto-throttle: sleeping %f seconds", pause);
    return pause;
  }
  return 0;
}

int64_t HTTPInputStream::read(uint8_t* buffer, uint64_t maxLength) {
  double now = clock_();
  double pause = throttleDelay(now, &maxLength);
  if (pause > 0) sleeper_(pause);

  // pos_ stays at or below the size, here and in seekToOffset(), so the subtraction cannot wrap.
  uint64_t n = std::min<uint64_t>(maxLength, data_.size() - pos_);
  if (n > 0) memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  havePreviousRead_ = true;
  previousReadTime_ = now;
  previousReadLength_ = n;
  totalBytesRead_ += n;
  return static_cast<int64_t>(n);
}

bool HTTPInputStream::seekToOffset(uint64_t offset) {
  // An offset equal to the size is accepted, and the next read returns 0. The pacing history and
  // totalBytesRead_ are not rewound, so bytes sent again count again.
  if (offset > data_.size()) return false;
  pos_ = offset;
  return true;
}

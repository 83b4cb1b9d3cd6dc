/*
 * Turns the time since the previous report and the bytes moved in it into a pause for the calling
 * thread. The fixed throttle compares that time with the share its rate allows, while the
 * automatic one scales it by the sensor's factor. Both rest on the remembered end of the previous
 * call, so calls must follow the transfers one by one.
 */
#include "keelson/http/ConnectionSleeper.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "keelson/shared/Date.h"

namespace {

constexpr double kMaxAutomaticPause = 0.5;

}  // namespace

ConnectionSleeper::ConnectionSleeper()
    : ConnectionSleeper([] { return Date::now().timeIntervalSinceReferenceDate(); },
                        [](double s) {
                          if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
                        },
                        NetMonitor::create()) {}

ConnectionSleeper::ConnectionSleeper(NetMonitor::Clock clock, Sleeper sleeper,
                                     std::unique_ptr<NetMonitor> monitor)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)), netMonitor_(std::move(monitor)) {}

void ConnectionSleeper::sleepWithBytesTransmittedThisTime(uint64_t bytes,
                                                          const HTTPThrottle& throttle) {
  double now = clock_();
  double elapsed = now - previousTime_;
  // Also keeps the automatic branch from dividing by zero.
  if (elapsed <= 0) return;
  double overdue = 0;  // time a transfer took beyond its share, carried to the next call
  // The first call has no start time to measure from, so it only sets one.
  if (throttle.throttleType() == HTTPThrottle::kHTTPThrottleTypeFixed &&
      throttle.throttleKBPS() > 0 && havePreviousCall_) {
    double bytesPerSecond = static_cast<double>(throttle.throttleKBPS()) /
                            static_cast<double>(std::max<uint64_t>(throttle.threadCount(), 1)) *
                            1000;
    // At 200 KB/s for 2 threads, 50000 bytes are due 0.5 seconds: after 0.2 the pause is 0.3,
    // after 0.7 the overdue time is 0.2.
    double pause = static_cast<double>(bytes) / bytesPerSecond - elapsed;
    if (pause > 0) {
      sleeper_(pause);
    } else {
      overdue = -pause;
    }
  } else if (throttle.throttleType() == HTTPThrottle::kHTTPThrottleTypeAutomatic && bytes > 0 &&
             netMonitor_) {
    double factor = netMonitor_->sample(static_cast<double>(bytes) / elapsed);
    // A factor of 0.5 after 0.2 seconds gives a 0.2 second pause; 0 cannot be divided by and takes
    // the longest.
    double pause = factor == 0 ? kMaxAutomaticPause
                               : std::min(elapsed / factor - elapsed, kMaxAutomaticPause);
    if (pause > 0) sleeper_(pause);
  }
  // Remembered after the pause, so that the next call measures only the
  // next transfer's own time.
  havePreviousCall_ = true;
  previousTime_ = clock_() - overdue;
}

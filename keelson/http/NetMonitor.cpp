/*
 * Turns the growth of the received-byte counter into a throttle factor. create() takes a baseline
 * reading; later calls of sample() compare the receive rate since the last reading with the
 * caller's own rate and stamp the time when the share is too high. The factor then depends only on
 * how long ago that stamp was set.
 */
#include "keelson/http/NetMonitor.h"

#include <algorithm>
#include <limits>

#include "keelson/shared/Date.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/Sysctl.h"

namespace {

// Bytes of the other traffic per sampling interval that are ignored (the
// sensor's own reads and stray packets).
constexpr uint64_t kIgnoredBytes = 300;
// Other traffic above this share of the caller's rate counts as heavy.
constexpr double kThreshold = 0.3;
// How long after heavy traffic the factor stays below 1.
constexpr double kRecoverySeconds = 8;
// One eighth per second reaches 1 after exactly kRecoverySeconds; change the two together or the
// factor jumps at the end.
constexpr double kRecoveryPerSecond = 0.125;
// Keeps the factor above 0, because HTTPInputStream divides by it.
constexpr double kMinimumFactor = 0.0001;

}  // namespace

std::unique_ptr<NetMonitor> NetMonitor::create() {
  return create(
      [](uint64_t* in, uint64_t* out, Error* error) {
        return Sysctl::networkBytesIn(in, out, error);
      },
      [] { return Date::now().timeIntervalSinceReferenceDate(); });
}

std::unique_ptr<NetMonitor> NetMonitor::create(CounterReader reader, Clock clock) {
  uint64_t in = 0, out = 0;
  Error error;
  if (!reader(&in, &out, &error)) {
    VTLogError("failed to get net stats: %@", error.description());
    return nullptr;
  }
  NetMonSample first{clock(), in};
  return std::unique_ptr<NetMonitor>(new NetMonitor(std::move(reader), std::move(clock), first));
}

NetMonitor::NetMonitor(CounterReader reader, Clock clock, NetMonSample first)
    : reader_(std::move(reader)),
      clock_(std::move(clock)),
      current_(first),
      thresholdExceededTime_(-std::numeric_limits<double>::infinity()) {}

double NetMonitor::sample(double bytesPerSecond) {
  rates_[sampleCount_ % 4] = bytesPerSecond;
  ++sampleCount_;
  // Returns before reading the counters, so the second call measures from the baseline taken in
  // create().
  if (sampleCount_ == 1) return 1;

  uint64_t in = 0, out = 0;
  Error error;
  // A failed reading leaves current_ as it was, so the next good one covers the longer interval.
  if (!reader_(&in, &out, &error)) {
    VTLogError("failed to get net stats: %@", error.description());
    return 1;
  }
  previous_ = current_;
  double now = clock_();
  current_ = NetMonSample{now, in};

  double seconds = current_.timeInterval - previous_.timeInterval;
  // A counter that went backwards would wrap the unsigned subtraction, and a zero rate or interval
  // would divide by zero; such samples set no new stamp.
  if (current_.rawBytesIn >= previous_.rawBytesIn && previous_.timeInterval != 0 &&
      bytesPerSecond != 0 && seconds > 0) {
    uint64_t received = current_.rawBytesIn - previous_.rawBytesIn;
    if (received > kIgnoredBytes) received -= kIgnoredBytes;
    // For example, 1,000,300 bytes in 2 s give 500,000 per second; against a caller's rate of
    // 1,000,000 the ratio is 0.5, above the threshold.
    double ratio = static_cast<double>(received) / seconds / bytesPerSecond;
    if (ratio > kThreshold) thresholdExceededTime_ = now;
  }
  // Right at the stamp the factor is the minimum, 0.0001; 2 s later it is 0.25.
  double since = now - thresholdExceededTime_;
  if (since < kRecoverySeconds) return std::max(since * kRecoveryPerSecond, kMinimumFactor);
  return 1;
}

double NetMonitor::averageBPS() const {
  uint64_t n = std::min<uint64_t>(sampleCount_, 4);
  if (n == 0) return 0;
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += rates_[i];
  return sum / static_cast<double>(n);
}

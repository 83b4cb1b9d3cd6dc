#include "keelson/http/NetMonitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "keelson/http/ConnectionSleeper.h"
#include "keelson/http/HTTPInputStream.h"

namespace {

// A settable clock and counters for the sensor.
struct FakeNet {
  double now = 1000;
  uint64_t bytesIn = 0;
  bool fail = false;
  std::vector<double> sleeps;

  NetMonitor::CounterReader reader() {
    return [this](uint64_t* in, uint64_t* out, Error* error) {
      if (fail) {
        setError(error, Error("UnixErrorDomain", 2, "no counters"));
        return false;
      }
      *in = bytesIn;
      *out = 0;
      return true;
    };
  }
  NetMonitor::Clock clock() {
    return [this] { return now; };
  }
  std::function<void(double)> sleeper() {
    return [this](double s) {
      sleeps.push_back(s);
      now += s;
    };
  }
};

TEST(NetMonitor, FactorDropsAfterHeavyOtherTrafficAndRecovers) {
  FakeNet net;
  auto monitor = NetMonitor::create(net.reader(), net.clock());
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->sample(1000), 1);  // the first call always answers 1

  // Light traffic: 300 bytes in 1 second are ignored altogether.
  net.now += 1;
  net.bytesIn += 300;
  EXPECT_EQ(monitor->sample(1000), 1);

  // Heavy traffic: 100300 bytes in one second against our 1000 B/s.
  net.now += 1;
  net.bytesIn += 100300;
  EXPECT_DOUBLE_EQ(monitor->sample(1000), 0.0001);  // exceeded just now

  // Quiet again: the factor climbs by 0.125 per second for 8 seconds.
  net.now += 4;
  EXPECT_DOUBLE_EQ(monitor->sample(1000), 0.5);
  net.now += 4;
  EXPECT_EQ(monitor->sample(1000), 1);
  EXPECT_DOUBLE_EQ(monitor->averageBPS(), 1000);
}

TEST(NetMonitor, CountersThatCannotBeRead) {
  FakeNet net;
  net.fail = true;
  EXPECT_FALSE(NetMonitor::create(net.reader(), net.clock()));

  net.fail = false;
  auto monitor = NetMonitor::create(net.reader(), net.clock());
  ASSERT_TRUE(monitor);
  monitor->sample(10);
  net.fail = true;
  net.now += 1;
  EXPECT_EQ(monitor->sample(20), 1);
  EXPECT_DOUBLE_EQ(monitor->averageBPS(), 15);
}

TEST(NetMonitor, CounterGoingBackwardsOrZeroRateIsIgnored) {
  FakeNet net;
  net.bytesIn = 1000000;
  auto monitor = NetMonitor::create(net.reader(), net.clock());
  ASSERT_TRUE(monitor);
  monitor->sample(1000);
  net.now += 1;
  net.bytesIn = 5;  // an interface went away
  EXPECT_EQ(monitor->sample(1000), 1);
  net.now += 1;
  net.bytesIn += 10000000;
  EXPECT_EQ(monitor->sample(0), 1);
}

TEST(NetMonitor, AverageOfTheLastFourRates) {
  FakeNet net;
  auto monitor = NetMonitor::create(net.reader(), net.clock());
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->averageBPS(), 0);
  for (double r : {1.0, 2.0, 3.0, 4.0, 100.0}) {
    net.now += 1;
    monitor->sample(r);
  }
  EXPECT_DOUBLE_EQ(monitor->averageBPS(), (2.0 + 3.0 + 4.0 + 100.0) / 4);
}

TEST(NetMonitor, SystemCountersCanBeRead) {
  // /proc/net/dev always lists at least the loopback interface.
  EXPECT_TRUE(NetMonitor::create());
}

TEST(ConnectionSleeper, FixedRatePacesTransfers) {
  FakeNet net;
  ConnectionSleeper sleeper(net.clock(), net.sleeper(), nullptr);
  HTTPThrottle tenKBps(HTTPThrottle::kHTTPThrottleTypeFixed, 10);

  sleeper.sleepWithBytesTransmittedThisTime(5000, tenKBps);  // no previous call: no pause
  EXPECT_TRUE(net.sleeps.empty());
  net.now += 0.1;
  sleeper.sleepWithBytesTransmittedThisTime(5000, tenKBps);  // 5000 B at 10 KB/s take 0.5 s
  ASSERT_EQ(net.sleeps.size(), 1u);
  EXPECT_NEAR(net.sleeps[0], 0.4, 1e-9);

  // A transfer that took longer than its share pauses nothing, and the
  // surplus counts toward the next one.
  net.now += 0.8;
  sleeper.sleepWithBytesTransmittedThisTime(5000, tenKBps);
  EXPECT_EQ(net.sleeps.size(), 1u);
  net.now += 0.1;
  sleeper.sleepWithBytesTransmittedThisTime(5000, tenKBps);
  ASSERT_EQ(net.sleeps.size(), 2u);
  EXPECT_NEAR(net.sleeps[1], 0.1, 1e-9);

  // No throttle, no pause.
  net.now += 0.01;
  sleeper.sleepWithBytesTransmittedThisTime(1000000, HTTPThrottle());
  EXPECT_EQ(net.sleeps.size(), 2u);
}

TEST(ConnectionSleeper, AutomaticBacksOffWhileOtherTrafficIsHeavy) {
  FakeNet net;
  ConnectionSleeper sleeper(net.clock(), net.sleeper(), NetMonitor::create(net.reader(), net.clock()));
  HTTPThrottle automatic(HTTPThrottle::kHTTPThrottleTypeAutomatic, 0);
  sleeper.sleepWithBytesTransmittedThisTime(1000, automatic);  // first sample: factor 1
  net.now += 1;
  net.bytesIn += 1000000;
  sleeper.sleepWithBytesTransmittedThisTime(1000, automatic);
  ASSERT_EQ(net.sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(net.sleeps[0], 0.5);  // at most half a second
}

TEST(HTTPInputStream, ReadsAllBytesWithoutThrottle) {
  FakeNet net;
  Data body(1000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  HTTPInputStream stream(nullptr, body, net.clock(), net.sleeper());
  Data out;
  uint8_t buf[300];
  int64_t n;
  while ((n = stream.read(buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, body);
  EXPECT_EQ(stream.totalBytesRead(), body.size());
  EXPECT_TRUE(net.sleeps.empty());

  EXPECT_TRUE(stream.seekToOffset(998));
  EXPECT_EQ(stream.read(buf, sizeof(buf)), 2);
  EXPECT_FALSE(stream.seekToOffset(1001));
}

TEST(HTTPInputStream, FixedThrottleLimitsAndPacesReads) {
  FakeNet net;
  Data body(10000, 'b');
  HTTPInputStream stream(nullptr, body, net.clock(), net.sleeper());
  stream.setHTTPThrottle(HTTPThrottle(HTTPThrottle::kHTTPThrottleTypeFixed, 20));  // 20 KB/s
  uint8_t buf[8192];
  EXPECT_EQ(stream.read(buf, sizeof(buf)), 2000);  // a tenth of a second's worth
  EXPECT_TRUE(net.sleeps.empty());
  net.now += 0.02;
  EXPECT_EQ(stream.read(buf, sizeof(buf)), 2000);
  ASSERT_EQ(net.sleeps.size(), 1u);
  EXPECT_NEAR(net.sleeps[0], 0.08, 1e-9);  // 2000 B at 20 KB/s take 0.1 s

  stream.setHTTPThrottle(HTTPThrottle());
  EXPECT_EQ(stream.read(buf, sizeof(buf)), 6000);
  EXPECT_EQ(net.sleeps.size(), 1u);
}

}  // namespace

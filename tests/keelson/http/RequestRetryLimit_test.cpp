// The one bound on a request's retries: the clock starts at the first
// failure, retries go on within the bound and stop past it; the test hook
// shortens the bound but never lengthens it.
#include "keelson/http/RequestRetryLimit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <thread>

namespace {

class ScopedRetryLimit {
 public:
  explicit ScopedRetryLimit(const char* value) {
    if (value) setenv(RequestRetryLimit::kTestSecondsVariable, value, 1);
    else unsetenv(RequestRetryLimit::kTestSecondsVariable);
  }
  ~ScopedRetryLimit() { unsetenv(RequestRetryLimit::kTestSecondsVariable); }
};

}  // namespace

TEST(RequestRetryLimitTest, TheHookOnlyShortensTheBound) {
  struct Case {
    const char* hook;
    double seconds;
  } cases[] = {
      {nullptr, RequestRetryLimit::kSeconds}, {"2", 2},   {"0.5", 0.5},
      {"0", RequestRetryLimit::kSeconds},     {"-3", RequestRetryLimit::kSeconds},
      {"1e9", RequestRetryLimit::kSeconds},   {"soon", RequestRetryLimit::kSeconds},
      {"2s", RequestRetryLimit::kSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook ? c.hook : "(unset)");
    ScopedRetryLimit hook(c.hook);
    EXPECT_EQ(RequestRetryLimit::seconds(), c.seconds);
  }
  EXPECT_LE(RequestRetryLimit::kSeconds, 10 * 60);
}

TEST(RequestRetryLimitTest, RetriesStopOnceTheFailuresOutlastTheBound) {
  ScopedRetryLimit hook("0.2");
  RequestRetryLimit limit;
  const Error failure("TestDomain", 503, std::string("Slow Down"));
  // The first failure starts the clock, long after the request began.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(limit.allowsRetry("GET http://127.0.0.1/x", failure));
  EXPECT_TRUE(limit.allowsRetry("GET http://127.0.0.1/x", failure));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(limit.allowsRetry("GET http://127.0.0.1/x", failure));
}

TEST(RequestRetryLimitTest, NoPauseOutlastsTheBound) {
  ScopedRetryLimit hook(nullptr);
  double now = 1000;
  RequestRetryLimit limit([&now] { return now; });
  const Error failure("TestDomain", 429, std::string("Too Many Requests"));
  // Before the first failure the whole bound is left.
  EXPECT_EQ(limit.secondsLeft(), RequestRetryLimit::kSeconds);
  EXPECT_TRUE(limit.allowsRetry("GET https://127.0.0.1/x", failure));
  EXPECT_EQ(limit.pauseWithinBound(99999999), RequestRetryLimit::kSeconds);
  EXPECT_EQ(limit.pauseWithinBound(5), 5);
  EXPECT_EQ(limit.pauseWithinBound(-1), 0);
  EXPECT_EQ(limit.pauseWithinBound(std::nan("")), 0);
  now += 250;
  EXPECT_TRUE(limit.allowsRetry("GET https://127.0.0.1/x", failure));
  EXPECT_EQ(limit.pauseWithinBound(99999999), 50);
  // A pause cut to the time left ends the retries, rounding and all.
  now += limit.pauseWithinBound(99999999) - 1e-9;
  EXPECT_FALSE(limit.allowsRetry("GET https://127.0.0.1/x", failure));
  EXPECT_EQ(limit.secondsLeft(), 0);
  EXPECT_EQ(limit.pauseWithinBound(1), 0);
}

// The one bound on a request's retries: the clock starts at the first
// failure, retries go on within the bound and stop past it; the test hook
// shortens the bound but never lengthens it.
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/TargetFailureStreak.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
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

// The target as a whole: one streak of failures across requests, from the
// first failure after the target last sent something. A request whose
// target has sent nothing for the bound is not retried, however new; data
// ends the streak; failures further apart than the bound and a time-out are
// not one streak.
TEST(RequestRetryLimitTest, ATargetThatSendsNothingForTheBoundEndsEveryRequest) {
  ScopedRetryLimit hook("10");
  setenv("HOME", "/nonexistent-kiv-home", 1);  // the default time-out, 90 s
  double now = 1000;
  TargetFailureStreak::setClockForTesting([&now] { return now; });
  TargetFailureStreak::reset();
  TargetFailureStreak::setInForce(true);
  const Error failure("TestDomain", -1001, std::string("timed out"));
  struct Step {
    double advance;     // seconds before the step
    bool data;          // the target sends data, instead of a failure
    bool newRequest;    // the failure is the first of a new request
    bool allowed;       // the retry question's answer
  } steps[] = {
      {0, false, true, true},     // a streak begins
      {6, false, false, true},
      {3, false, true, true},     // a new request, 9 s into the streak
      {0.5, true, false, true},   // data: the streak ends
      {1, false, true, true},     // a new streak
      {9.5, false, true, true},   // 9.5 s into it
      {0.6, false, true, false},  // 10.1 s: refused at once, however new
      {1, false, true, false},    // and the next request as well
      {101, false, true, true},   // 101 s without a failure: a new streak
  };
  std::unique_ptr<RequestRetryLimit> limit;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    now += s.advance;
    if (s.data) {
      TargetFailureStreak::noteData();
      continue;
    }
    if (s.newRequest) limit = std::make_unique<RequestRetryLimit>([&now] { return now; });
    EXPECT_EQ(limit->allowsRetry("GET http://127.0.0.1/x", failure), s.allowed);
  }
  // The first refusal is the target's give-up, with the request and its
  // last error; a pause never lasts past what is left of a streak.
  std::optional<TargetFailureStreak::GiveUp> giveUp = TargetFailureStreak::giveUp();
  ASSERT_TRUE(giveUp);
  EXPECT_EQ(giveUp->requestText, "GET http://127.0.0.1/x");
  EXPECT_EQ(giveUp->lastError.description(), "timed out");
  EXPECT_NEAR(giveUp->streakSeconds, 10.1, 1e-9);
  now += 7;
  RequestRetryLimit fresh([&now] { return now; });
  EXPECT_NEAR(fresh.pauseWithinBound(60), 3, 1e-9);
  TargetFailureStreak::reset();
  EXPECT_FALSE(TargetFailureStreak::hasGivenUp());
  EXPECT_EQ(fresh.pauseWithinBound(60), 10);
  // Out of force (every process but a restore), failures are not noted.
  TargetFailureStreak::setInForce(false);
  RequestRetryLimit outOfForce([&now] { return now; });
  EXPECT_TRUE(outOfForce.allowsRetry("GET http://127.0.0.1/x", failure));
  now += 9.9;
  EXPECT_TRUE(outOfForce.allowsRetry("GET http://127.0.0.1/x", failure));
  EXPECT_EQ(TargetFailureStreak::seconds(), 0);
  TargetFailureStreak::setClockForTesting(nullptr);
}

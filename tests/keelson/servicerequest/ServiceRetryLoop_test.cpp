// The retry loop's mechanics with a scripted policy: who is asked, the
// bounds on attempts and on retries made without asking, pauses that end
// within the retry bound and are told when long, and pauses that a cancel
// ends early.
#include "keelson/servicerequest/ServiceRetryLoop.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"

namespace {

using Action = ServiceRetryPolicy::Action;

// Codes of the scripted failures: 1 stop, 2 retry without asking, 3 ask.
constexpr int64_t kStopCode = 1, kUnaskedCode = 2, kAskCode = 3;

class ScriptedPolicy : public ServiceRetryPolicy {
 public:
  Action actionForError(Error& error, bool, const ServiceRetryState&) override {
    if (error.code() == kUnaskedCode) return Action::kRetryWithoutAsking;
    if (error.code() == kAskCode) return Action::kAskDelegate;
    if (replaceStopError) error = Error("Replaced", 99, "replaced");
    return Action::kStop;
  }
  double pauseBeforeRetry(const Error&, bool, ServiceRetryState& state, ServiceRequestEnvironment&) override {
    double p = state.backoffSeconds;
    state.backoffSeconds *= 2;
    return pause ? p : 0;
  }
  int maxAttempts() const override { return attempts; }
  int maxRetriesWithoutAsking() const override { return unasked; }
  void willReportWithoutRetry(const Error&) override { ++reported; }
  void willGiveUp(int n, const Error&) override { gaveUpAfter = n; }

  bool pause = true;
  bool replaceStopError = false;
  int attempts = 0, unasked = 0;
  int reported = 0, gaveUpAfter = 0;
};

// The caller's side: answers yes or no, counts the questions, reports a
// cancel once cancel() was called.
class TestQuestions : public RetryWaitCancellation {
 public:
  static constexpr const char* kCancelDomain = "TestDelegateDomain";
  explicit TestQuestions(bool answer = true) : answer_(answer) {}
  ServiceRetryQuestions questions() {
    ServiceRetryQuestions q;
    q.shouldRetry = [this](Error* error) {
      ++asked;
      if (cancelled_ || !answer_) {
        *error = Error(kCancelDomain, -7, "cancel requested");
        return false;
      }
      return true;
    };
    q.cancellation = this;
    return q;
  }
  bool retryWaitShouldEnd(Error* error) override {
    if (cancelled_ && error) *error = Error(kCancelDomain, -7, "cancel requested");
    return cancelled_;
  }
  void cancel() { cancelled_ = true; }
  int asked = 0;

 private:
  const bool answer_;
  bool cancelled_ = false;
};

// Fails with the scripted codes in order, then succeeds.
struct Script {
  std::vector<int64_t> codes;
  size_t calls = 0;
  ServiceRetryLoop::Attempt attempt() {
    return [this](Error* error) -> std::optional<Data> {
      size_t n = calls++;
      if (n < codes.size()) {
        *error = Error("ScriptDomain", codes[n], "failure " + std::to_string(n));
        return std::nullopt;
      }
      return Data{'o', 'k'};
    };
  }
};

std::optional<Data> runLoop(Script& script, ScriptedPolicy& policy, TestQuestions* delegate,
                            FakeServiceEnvironment& env, Error* error) {
  return ServiceRetryLoop::run(script.attempt(), policy, delegate ? delegate->questions() : ServiceRetryQuestions(),
                               env, "GET https://example.test/x", error);
}

}  // namespace

TEST(ServiceRetryLoop, AsksTheDelegateOnlyWhereThePolicySays) {
  struct Case {
    std::vector<int64_t> codes;
    bool answer;
    bool succeeds;
    size_t attempts;
    int questions;
    std::string reportedDomain;
  };
  const Case cases[] = {
      {{kUnaskedCode, kUnaskedCode}, false, true, 3, 0, ""},
      {{kAskCode, kAskCode, kUnaskedCode}, true, true, 4, 2, ""},
      {{kAskCode}, false, false, 1, 1, TestQuestions::kCancelDomain},
      {{kUnaskedCode, kStopCode}, true, false, 2, 0, "ScriptDomain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.size());
    Script script{c.codes};
    ScriptedPolicy policy;
    TestQuestions delegate(c.answer);
    FakeServiceEnvironment env;
    Error error;
    std::optional<Data> data = runLoop(script, policy, &delegate, env, &error);
    EXPECT_EQ(data.has_value(), c.succeeds);
    EXPECT_EQ(script.calls, c.attempts);
    EXPECT_EQ(delegate.asked, c.questions);
    if (!c.succeeds) {
      EXPECT_EQ(error.domain(), c.reportedDomain);
    }
    // A pause before every retry that was made.
    EXPECT_EQ(env.pauses().size(), c.attempts - 1);
  }
  // Without a delegate an asked retry is a no, and the failure itself is
  // reported.
  Script script{{kAskCode}};
  ScriptedPolicy policy;
  FakeServiceEnvironment env;
  Error error;
  EXPECT_FALSE(runLoop(script, policy, nullptr, env, &error));
  EXPECT_EQ(error.code(), kAskCode);
  EXPECT_EQ(policy.reported, 1);
  // A policy may replace the error it stops with.
  Script stop{{kStopCode}};
  policy.replaceStopError = true;
  EXPECT_FALSE(runLoop(stop, policy, nullptr, env, &error));
  EXPECT_EQ(error.domain(), "Replaced");
}

TEST(ServiceRetryLoop, AttemptsAndRetriesWithoutAskingAreBounded) {
  {
    Script script{std::vector<int64_t>(50, kAskCode)};
    ScriptedPolicy policy;
    policy.pause = false;
    policy.attempts = 21;
    TestQuestions delegate;
    FakeServiceEnvironment env;
    Error error;
    EXPECT_FALSE(runLoop(script, policy, &delegate, env, &error));
    EXPECT_EQ(script.calls, 21u);
    EXPECT_EQ(policy.gaveUpAfter, 21);
    EXPECT_EQ(error.code(), kAskCode);
    EXPECT_EQ(delegate.asked, 21);
  }
  {
    // Asked retries do not count against the bound of unasked ones.
    std::vector<int64_t> codes = {kAskCode, kAskCode, kAskCode};
    codes.insert(codes.end(), 30, kUnaskedCode);
    Script script{codes};
    ScriptedPolicy policy;
    policy.pause = false;
    policy.unasked = 20;
    TestQuestions delegate;
    FakeServiceEnvironment env;
    Error error;
    LogCapture log;
    EXPECT_FALSE(runLoop(script, policy, &delegate, env, &error));
    EXPECT_EQ(script.calls, 3u + 21u);
    EXPECT_EQ(error.code(), kUnaskedCode);
    EXPECT_EQ(log.count("retried 20 times without asking; giving up: GET https://example.test/x"), 1u);
  }
}

TEST(ServiceRetryLoop, NoPauseOutlastsTheRetryBoundAndALongOneIsToldFirst) {
  TestHome home;
  // Pauses doubling from 1 s: the ninth is cut to what is left of the
  // 300-second bound, and the failure after it ends the request with its
  // error, although the policy would allow 21 attempts. The pauses longer
  // than the 30-second status interval are told first through the question
  // when the loop retries without asking (an asked retry has just been
  // asked about).
  const std::vector<double> pauses = {1, 2, 4, 8, 16, 32, 64, 128, 45};
  for (auto [code, questions] : {std::pair<int64_t, int>{kUnaskedCode, 4}, {kAskCode, 9}}) {
    SCOPED_TRACE(code);
    Script script{std::vector<int64_t>(50, code)};
    ScriptedPolicy policy;
    policy.attempts = 21;
    TestQuestions delegate;
    FakeServiceEnvironment env;
    Error error;
    EXPECT_FALSE(runLoop(script, policy, &delegate, env, &error));
    EXPECT_EQ(script.calls, 10u);
    EXPECT_EQ(policy.gaveUpAfter, 0);
    EXPECT_EQ(env.pauses(), pauses);
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.description(), "failure 9");
    EXPECT_EQ(delegate.asked, questions);
  }
  // A no to the question before a long pause ends the request with the
  // error it left, and the pause is not taken.
  Script script{std::vector<int64_t>(50, kUnaskedCode)};
  ScriptedPolicy policy;
  TestQuestions delegate(false);
  FakeServiceEnvironment env;
  Error error;
  EXPECT_FALSE(runLoop(script, policy, &delegate, env, &error));
  EXPECT_EQ(script.calls, 6u);
  EXPECT_EQ(env.pauses(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(error.domain(), TestQuestions::kCancelDomain);
  EXPECT_EQ(delegate.asked, 1);
}

TEST(ServiceRetryLoop, ACancelEndsAPauseAtOnce) {
  for (int64_t code : {kUnaskedCode, kAskCode}) {
    SCOPED_TRACE(code);
    Script script{std::vector<int64_t>(10, code)};
    ScriptedPolicy policy;
    TestQuestions delegate;
    FakeServiceEnvironment env;
    env.setOnPause([&delegate](size_t index) {
      if (index == 2) delegate.cancel();
    });
    Error error;
    EXPECT_FALSE(runLoop(script, policy, &delegate, env, &error));
    EXPECT_EQ(script.calls, 3u);  // no attempt after the cancelled pause
    EXPECT_EQ(env.pauses().size(), 3u);
    EXPECT_EQ(error.domain(), TestQuestions::kCancelDomain);
    EXPECT_EQ(error.code(), -7);
  }
  // The system environment polls during a real pause, too.
  SystemServiceRequestEnvironment system;
  std::atomic<int> polls{0};
  const Date start = Date::now();
  EXPECT_FALSE(system.sleep(30, [&polls] { return ++polls >= 3; }));
  EXPECT_LT(Date::now().timeIntervalSinceDate(start), 5.0);
  EXPECT_TRUE(system.sleep(0.05, [] { return false; }));
}

TEST(ServiceRetryLoop, FailuresThatOutlastTheRetryBoundEndWithTheLastError) {
  setenv(RequestRetryLimit::kTestSecondsVariable, "0.3", 1);
  // Every attempt fails after a little time on the loop's clock, and every
  // retry is granted: only the bound ends the loop.
  FakeServiceEnvironment env;
  size_t calls = 0;
  ServiceRetryLoop::Attempt attempt = [&](Error* error) -> std::optional<Data> {
    ++calls;
    env.advance(0.02);
    *error = Error("ScriptDomain", kAskCode, "failure " + std::to_string(calls));
    return std::nullopt;
  };
  ScriptedPolicy policy;
  policy.pause = false;
  TestQuestions delegate(true);
  Error error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ServiceRetryLoop::run(attempt, policy, delegate.questions(), env, "GET https://example.test/x", &error));
  unsetenv(RequestRetryLimit::kTestSecondsVariable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_GT(calls, 5u);
  EXPECT_EQ(error.domain(), "ScriptDomain");
  EXPECT_EQ(error.description(), "failure " + std::to_string(calls));
}

// The Graph request layer against the loopback Graph fake: addresses, the
// retry table (attempts, delegate questions, pauses), the token grant and
// what reaches the log.
#include "keelson/onedrive/MSGraphRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/onedrive/MSGraphFactory.h"
#include "keelson/onedrive/support/GraphFake.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringExtra.h"

namespace {

struct Reply {
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

Reply graphError(int status, const std::string& code, const std::string& message = "m",
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string body = "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"innerError\":{\"a\":1}}}";
  extra.insert(extra.begin(), {"Content-Type", "application/json"});
  return Reply{status, body, extra};
}

class MSGraphRequestTest : public ::testing::Test {
 protected:
  MSGraphRequestTest() : env_(std::make_shared<FakeServiceEnvironment>()) {
    GraphFake::Options options;
    options.clientId = "client-1";
    options.clientSecret = "secret with spaces & symbols";
    options.redirectURI = "https://kiv.test/oauth";
    fake_ = std::make_unique<GraphFake>(options);
    settings_.graphRootURL = fake_->graphRoot();
    settings_.identityRootURL = fake_->graphRoot();
    settings_.encodedClientId = kivEncodedString("client-1");
    settings_.encodedClientSecret = kivEncodedString("secret with spaces & symbols");
    settings_.redirectURI = "https://kiv.test/oauth";
    settings_.environment = env_;
    factory_ = std::make_unique<MSGraphFactory>(settings_);
  }

  // Graph calls (not token requests) answered by `replies` in turn, the
  // last one again after that.
  void script(std::vector<Reply> replies) {
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto count = std::make_shared<std::atomic<size_t>>(0);
    graphCalls_ = count;
    fake_->setInterceptor([shared, count](TestHTTPExchange& x) {
      if (x.request().target.rfind("/v1.0/", 0) != 0) return false;
      size_t n = (*count)++;
      const Reply& r = (*shared)[std::min(n, shared->size() - 1)];
      x.respond(r.status, r.body, r.headers);
      return true;
    });
  }

  std::unique_ptr<MSGraphRequest> request(const std::string& path = "/me/drive/root:/x:/content") {
    Error error;
    auto r = MSGraphRequest::create("GET", settings_.graphBaseURL(), path, std::nullopt, "graph-refresh-token", false,
                                    factory_.get(), nullptr, settings_, &error);
    EXPECT_TRUE(r) << error.fullDescription();
    return r;
  }

  size_t tokenRequests() const {
    size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.target == "/common/oauth2/v2.0/token";
    return n;
  }

  TestHome home_;
  std::shared_ptr<FakeServiceEnvironment> env_;
  std::unique_ptr<GraphFake> fake_;
  MSGraphSettings settings_;
  std::unique_ptr<MSGraphFactory> factory_;
  std::shared_ptr<std::atomic<size_t>> graphCalls_;
};

}  // namespace

TEST_F(MSGraphRequestTest, AddressesEscapeThePathColonsIncluded) {
  Error error;
  auto r = MSGraphRequest::create("GET", "https://graph.test/v1.0", "/me/drive/root:/a b:/content",
                                  std::string("top=5"), "rt", false, factory_.get(), nullptr, settings_, &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url().absoluteString(), "https://graph.test/v1.0/me/drive/root%3A/a%20b%3A/content?top=5");
  EXPECT_EQ(MSGraphRequest::escapedPath("/x/\xc3\xa9+&?#%"), "/x/%C3%A9%2B%26%3F%23%25");

  struct Bad {
    std::string path;
    std::optional<std::string> query;
    std::string description;
  };
  for (const Bad& bad :
       {Bad{"/a", std::string("?x=1"), "query string may not begin with a ?"},
        Bad{"a/b", std::nullopt, "path must begin with /"}, Bad{"", std::nullopt, "path must begin with /"}}) {
    Error e;
    EXPECT_FALSE(MSGraphRequest::create("GET", "https://graph.test/v1.0", bad.path, bad.query, "rt", false,
                                        factory_.get(), nullptr, settings_, &e));
    EXPECT_EQ(e.domain(), "MSGraphErrorDomain");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), bad.description);
  }
  Error e;
  EXPECT_FALSE(MSGraphRequest::create("GET", "no scheme here", "/a", std::nullopt, "rt", false, factory_.get(), nullptr,
                                      settings_, &e));
  EXPECT_EQ(e.description(), "invalid URL: no scheme here/a");
}

TEST_F(MSGraphRequestTest, RetryTable) {
  const Reply ok{200, "{\"ok\":true}", {{"Content-Type", "application/json"}}};
  const Reply throttled = graphError(429, "request_throttled", "slow down", {{"Retry-After", "5"}});
  struct Row {
    std::string name;
    std::vector<Reply> replies;
    bool delegateAnswer;
    bool conflictIsFinal;
    // Outcome: success, or the code (MSGraphErrorDomain unless the
    // delegate's) of the error.
    std::optional<int64_t> code;
    size_t attempts;
    int questions;
    std::vector<double> pauses;
  };
  const std::vector<Row> rows = {
      {"404 JSON", {graphError(404, "itemNotFound")}, true, false, kErrorNotFound, 1, 0, {}},
      {"404 text", {{404, "not here", {{"Content-Type", "text/plain"}}}}, true, false, 404, 1, 0, {}},
      {"403", {graphError(403, "accessDenied")}, true, false, kErrorForbidden, 1, 0, {}},
      {"403 quota", {graphError(403, "quotaLimitReached")}, true, false, kErrorStorageQuotaExceeded, 1, 0, {}},
      {"400", {graphError(400, "invalidRequest")}, true, false, 400, 1, 0, {}},
      {"500 then 200", {graphError(500, "generalException"), ok}, false, false, std::nullopt, 2, 0, {1}},
      {"429 then 200",
       {graphError(429, "activityLimitReached"), graphError(429, "x"), ok},
       false,
       false,
       std::nullopt,
       3,
       0,
       {1, 2}},
      {"throttled",
       {throttled, throttled, throttled, throttled, throttled, throttled, throttled, throttled, ok},
       false,
       false,
       std::nullopt,
       9,
       0,
       {5, 5, 5, 5, 5, 5, 5, 5}},
      {"throttled with a date",
       {graphError(429, "request_throttled", "m", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ok},
       false,
       false,
       std::nullopt,
       2,
       0,
       {1}},
      // Up to the retry bound; a pause that long is told to the delegate.
      {"throttled for long",
       {graphError(429, "request_throttled", "m", {{"Retry-After", "100000"}}), ok},
       true,
       false,
       std::nullopt,
       2,
       1,
       {300}},
      {"throttled for long, refused",
       {graphError(429, "request_throttled", "m", {{"Retry-After", "100000"}}), ok},
       false,
       false,
       -7,
       1,
       1,
       {}},
      {"throttled for 0",
       {graphError(429, "request_throttled", "m", {{"Retry-After", "0"}}), ok},
       false,
       false,
       std::nullopt,
       2,
       0,
       {1}},
      {"409 asked yes", {graphError(409, "resourceModified"), ok}, true, false, std::nullopt, 2, 1, {1}},
      {"409 asked no", {graphError(409, "resourceModified")}, false, false, -7, 1, 1, {}},
      {"409 final", {graphError(409, "nameAlreadyExists")}, true, true, 409, 1, 0, {}},
      {"503 asked",
       {graphError(503, "serviceNotAvailable"), graphError(502, "x"), ok},
       true,
       false,
       std::nullopt,
       3,
       2,
       {1, 2}},
      {"503 refused", {graphError(503, "serviceNotAvailable")}, false, false, -7, 1, 1, {}},
      // A service that keeps answering 500: retries without asking, the
      // back-off doubling, until the 300-second bound; the pauses longer
      // than the 30-second status interval are told to the delegate.
      {"500 forever", {graphError(500, "generalException")}, true, false, 500, 10, 4,
       {1, 2, 4, 8, 16, 32, 64, 128, 45}},
      // Asked retries stop at the bound too.
      {"503 forever", {graphError(503, "serviceNotAvailable")}, true, false, 503, 10, 9,
       {1, 2, 4, 8, 16, 32, 64, 128, 45}},
      // Retries without a pause (a new token each time) stop at 21 attempts.
      {"401 forever", {graphError(401, "InvalidAuthenticationToken")}, true, false, 401, 21, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_ = std::make_shared<FakeServiceEnvironment>();
    settings_.environment = env_;
    script(row.replies);
    TestRetryDelegate delegate(row.delegateAnswer);
    auto r = request();
    r->setConflictIsFinal(row.conflictIsFinal);
    Error error;
    LogCapture log;
    std::optional<Data> data = r->dataWithTargetConnectionDelegate(&delegate, &error);
    if (!row.code) {
      ASSERT_TRUE(data) << error.fullDescription();
      EXPECT_EQ(std::string(data->begin(), data->end()), "{\"ok\":true}");
    } else {
      ASSERT_FALSE(data);
      EXPECT_EQ(error.code(), *row.code) << error.fullDescription();
      EXPECT_EQ(error.domain(), *row.code == -7 ? "TestDelegateDomain" : "MSGraphErrorDomain");
    }
    EXPECT_EQ(graphCalls_->load(), row.attempts);
    EXPECT_EQ(delegate.asked, row.questions);
    EXPECT_EQ(env_->pauses(), row.pauses);
    if (row.name == "503 forever" || row.name == "500 forever") {
      EXPECT_EQ(log.count("has failed for 300 seconds, longer than retries go on; giving up: "), 1u);
      EXPECT_EQ(log.count("sleeping for "), 9u);
    }
  }
}

TEST_F(MSGraphRequestTest, ErrorValuesCarryTheServiceErrorObject) {
  script({graphError(403, "quotaLimitReached", "Insufficient Space", {{"Retry-After", "7"}})});
  Error error;
  EXPECT_FALSE(request()->dataWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), kErrorStorageQuotaExceeded);
  EXPECT_EQ(error.description(), "Insufficient Space");
  EXPECT_EQ(error.stringEntry("code"), "quotaLimitReached");
  EXPECT_EQ(error.stringEntry("message"), "Insufficient Space");
  EXPECT_EQ(error.stringEntry("innerError"), "{\"a\":1}");
  EXPECT_EQ(error.stringEntry("Retry-After"), "7");

  // JSON that does not parse, and a body that is no JSON at all.
  script({{502, "{not json", {{"Content-Type", "application/json"}, {"Retry-After", "3"}}}});
  EXPECT_FALSE(request()->dataWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), 502);
  EXPECT_EQ(error.description(), "GET " + settings_.graphBaseURL() + "/me/drive/root%3A/x%3A/content: HTTP error 502");
  EXPECT_EQ(error.stringEntry("Retry-After"), std::nullopt);
}

TEST_F(MSGraphRequestTest, AnExpiredTokenIsReplacedAndTheRequestRepeatedAtOnce) {
  Error error;
  ASSERT_TRUE(request()->dataWithTargetConnectionDelegate(nullptr, &error) || error.code() == kErrorNotFound);
  EXPECT_EQ(fake_->tokensIssued(), 1u);
  const std::optional<std::string> first = factory_->msGraphAccessTokenForRefreshToken("graph-refresh-token");
  ASSERT_TRUE(first);
  // A second request uses the cached token: no token request.
  request()->dataWithTargetConnectionDelegate(nullptr, &error);
  EXPECT_EQ(tokenRequests(), 1u);

  fake_->putFile("/x", "contents");
  fake_->expireTokens();
  TestRetryDelegate delegate;
  std::optional<Data> data = request("/me/drive/root:/x")->dataWithTargetConnectionDelegate(&delegate, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(tokenRequests(), 2u);
  EXPECT_EQ(delegate.asked, 0);
  EXPECT_TRUE(env_->pauses().empty());
  EXPECT_NE(factory_->msGraphAccessTokenForRefreshToken("graph-refresh-token"), first);
}

TEST_F(MSGraphRequestTest, TheTokenGrantAndItsRefusals) {
  auto r = request();
  Error error;
  ASSERT_TRUE(r->requestAccessToken(&error)) << error.fullDescription();
  const TestHTTPRequest grant = fake_->requests().back();
  EXPECT_EQ(grant.method, "POST");
  EXPECT_EQ(grant.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(grant.header("Host"), "127.0.0.1");
  EXPECT_TRUE(grant.header("Date"));
  EXPECT_EQ(grant.header("Authorization"), std::nullopt);
  EXPECT_EQ(
      grant.body,
      "client_id=client-1&client_secret=secret%20with%20spaces%20%26%20symbols&redirect_uri=https://kiv.test/oauth"
      "&grant_type=refresh_token&refresh_token=graph-refresh-token");

  // A revoked refresh token: -26 after one token request, no Graph call.
  Error revoked;
  auto bad = MSGraphRequest::create("GET", settings_.graphBaseURL(), "/me/drive", std::nullopt, "revoked-token", false,
                                    factory_.get(), nullptr, settings_, &revoked);
  TestRetryDelegate delegate;
  const size_t before = fake_->requests().size();
  EXPECT_FALSE(bad->dataWithTargetConnectionDelegate(&delegate, &revoked));
  EXPECT_EQ(revoked.domain(), "MSGraphErrorDomain");
  EXPECT_EQ(revoked.code(), kErrorAccessRevoked);
  EXPECT_EQ(revoked.description(), "Kiv Access to this Microsoft account was revoked");
  EXPECT_EQ(fake_->requests().size(), before + 1);
  EXPECT_EQ(delegate.asked, 0);

  // Other refusals give the status; a 200 without a token is an error.
  for (const Reply& reply : {Reply{401, "{\"error\":\"invalid_client\"}", {{"Content-Type", "application/json"}}},
                             Reply{200, "{\"token_type\":\"Bearer\"}", {{"Content-Type", "application/json"}}},
                             Reply{200, "<html>", {{"Content-Type", "text/html"}}}}) {
    fake_->setInterceptor([reply](TestHTTPExchange& x) {
      x.respond(reply.status, reply.body, reply.headers);
      return true;
    });
    Error e;
    EXPECT_FALSE(request()->requestAccessToken(&e));
    if (reply.status == 401) {
      EXPECT_EQ(e.code(), 401);
      EXPECT_EQ(e.description(), "MSGraph refresh_token HTTP error 401");
    } else if (reply.body[0] == '{') {
      EXPECT_EQ(e.domain(), "MSGraphErrorDomain");
      EXPECT_EQ(e.code(), -1);
    } else {
      EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    }
  }
}

TEST_F(MSGraphRequestTest, AFailedRefreshAfterA401EndsTheRequestWithTheGrantsError) {
  // Every Graph call answers 401; the grant then answers invalid_grant.
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake_->setInterceptor([calls](TestHTTPExchange& x) {
    if (x.request().target.rfind("/v1.0/", 0) == 0) {
      ++*calls;
      GraphFake::respondError(x, 401, "InvalidAuthenticationToken", "expired");
      return true;
    }
    if (*calls > 0) {
      x.respond(400, "{\"error\":\"invalid_grant\"}", {{"Content-Type", "application/json"}});
      return true;
    }
    return false;
  });
  Error error;
  LogCapture log;
  EXPECT_FALSE(request()->dataWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(log.count("failed to get new access token: Kiv Access to this Microsoft account was revoked"), 1u);
}

TEST_F(MSGraphRequestTest, NoTokenReachesTheLog) {
  LogCapture log;
  fake_->putFile("/x", "contents");
  Error error;
  ASSERT_TRUE(request("/me/drive/root:/x")->dataWithTargetConnectionDelegate(nullptr, &error));
  fake_->expireTokens();
  script({graphError(401, "InvalidAuthenticationToken"), graphError(500, "x"), {200, "{}"}});
  ASSERT_TRUE(request("/me/drive/root:/x")->dataWithTargetConnectionDelegate(nullptr, &error));
  // The token in the query when asked for: not in the Authorization
  // header, and not in the address the log shows.
  auto q = MSGraphRequest::create("GET", settings_.graphBaseURL(), "/me/drive", std::string("a=b"),
                                  "graph-refresh-token", true, factory_.get(), nullptr, settings_, &error);
  q->dataWithTargetConnectionDelegate(nullptr, &error);
  const TestHTTPRequest sent = fake_->requests().back();
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_NE(sent.target.find("?a=b&access_token=graph-access-token-"), std::string::npos) << sent.target;
  ASSERT_GT(fake_->tokensIssued(), 1u);
  const std::string all = log.all();
  EXPECT_NE(all.find("requesting access token"), std::string::npos);
  for (const char* secret : {"graph-access-token-", "graph-refresh-token", "rotated-refresh-token", "secret with"}) {
    EXPECT_EQ(all.find(secret), std::string::npos)
        << secret << " in " << all.substr(all.rfind("\n", all.find(secret)), 300);
  }
}

TEST_F(MSGraphRequestTest, ACancelEndsALongPause) {
  script({graphError(429, "request_throttled", "m", {{"Retry-After", "300"}})});
  TestRetryDelegate delegate;
  env_->setOnPause([&delegate](size_t) { delegate.cancel(); });
  Error error;
  EXPECT_FALSE(request()->dataWithTargetConnectionDelegate(&delegate, &error));
  EXPECT_EQ(error.code(), -7);
  EXPECT_EQ(env_->pauses(), (std::vector<double>{300}));
  EXPECT_EQ(graphCalls_->load(), 1u);
}

namespace {

// Records the failures it is told of (the questions that carry one); with
// cancelWhenTold it cancels in its answer to the first, as the restore does
// when the parent answers a retry status with a cancel.
class TellingDelegate : public TestRetryDelegate {
 public:
  explicit TellingDelegate(bool cancelWhenTold) : cancelWhenTold_(cancelWhenTold) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    if (error && !error->isEmpty()) {
      std::lock_guard<std::mutex> guard(lock_);
      told_.push_back(error->description());
      if (cancelWhenTold_) cancel();
    }
    return TestRetryDelegate::targetConnectionShouldRetryOnTransientError(error);
  }
  std::vector<std::string> told() {
    std::lock_guard<std::mutex> guard(lock_);
    return told_;
  }

 private:
  const bool cancelWhenTold_;
  std::mutex lock_;
  std::vector<std::string> told_;
};

}  // namespace

// A throttled answer that asks for a pause of years, under a retry bound of
// 2 seconds and a status interval of 1: the pause ends at the bound, is told
// to the delegate before it begins, and a cancel (in that answer, or from
// elsewhere during the pause) ends it at once. Real pauses.
TEST_F(MSGraphRequestTest, AThrottledPauseEndsWithinTheBoundIsToldFirstAndEndsOnACancel) {
  setenv("KIV_TEST_RETRY_LIMIT_SECONDS", "2", 1);
  home_.setHTTPTimeoutSeconds(1);
  MSGraphSettings settings = settings_;
  settings.environment = std::make_shared<SystemServiceRequestEnvironment>();
  struct Case {
    std::string name;
    bool cancelWhenTold;
    double cancelAfter;  // seconds; negative: no cancel from elsewhere
    int64_t code;
    size_t attempts;
    double lowSeconds, highSeconds;
  };
  for (const Case& c : {Case{"to the bound", false, -1, 429, 2, 1.9, 3.5},
                        Case{"cancel in the answer", true, -1, -7, 1, 0, 0.5},
                        Case{"cancel during the pause", false, 0.3, -7, 1, 0.25, 0.9}}) {
    SCOPED_TRACE(c.name);
    script({graphError(429, "request_throttled", "slow down", {{"Retry-After", "99999999"}})});
    TellingDelegate delegate(c.cancelWhenTold);
    Error error;
    auto r = MSGraphRequest::create("GET", settings.graphBaseURL(), "/me/drive/root:/x:/content", std::nullopt,
                                    "graph-refresh-token", false, factory_.get(), nullptr, settings, &error);
    ASSERT_TRUE(r);
    std::thread canceller;
    if (c.cancelAfter >= 0) {
      canceller = std::thread([&delegate, &c] {
        std::this_thread::sleep_for(std::chrono::duration<double>(c.cancelAfter));
        delegate.cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(r->dataWithTargetConnectionDelegate(&delegate, &error));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    EXPECT_EQ(graphCalls_->load(), c.attempts);
    EXPECT_GE(seconds, c.lowSeconds);
    EXPECT_LE(seconds, c.highSeconds);
    ASSERT_FALSE(delegate.told().empty());
    EXPECT_EQ(delegate.told().front(), "slow down");
  }
  unsetenv("KIV_TEST_RETRY_LIMIT_SECONDS");
}

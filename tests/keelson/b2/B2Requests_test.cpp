// The B2 client's authorization, pools, error mapping and retry loops,
// against the stateful loopback fake of the service over TLS (reached
// through the connect-to hook, verified against a CA made by the test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "keelson/b2/B2.h"
#include "keelson/b2/B2ErrorResult.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/b2/support/B2Fake.h"
#include "keelson/b2/support/B2TestSupport.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

using Call = B2Fake::Call;

// Key ids and bucket names new to this process, so that the process-wide
// pools and the bucket-id cache start empty for each test.
std::string unique(const std::string& stem) {
  // The counter separates names within the process and the pid separates test processes. In
  // process 4321 the first call with "key" gives "key4321x1". The "x" keeps the two numbers apart,
  // so pid 12 with count 3 cannot read like pid 1 with count 23.
  static std::atomic<int> n{0};
  return stem + std::to_string(getpid()) + "x" + std::to_string(++n);
}

// Each test gets its own fake, recorder and home, with one key and one bucket already registered.
// Pauses go to the recorder instead of the clock, unless a test puts the real wait back.
class B2RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a fake
    // that did not start.
    ASSERT_TRUE(fake_.ok());
    fake_.exportEnvironment();
    keyId_ = unique("key");
    fake_.addKey(keyId_, kKey);
    bucket_ = unique("bucket");
    bucketId_ = fake_.addBucket(bucket_);
  }
  // Returns a new object on each call, always for the same key. Tests that use it several times
  // therefore reuse what the process-wide pools hold, not state kept in one B2 object.
  B2 client() const { return B2(keyId_, kKey); }
  // The calls of one kind the fake saw, in order.
  std::vector<B2Fake::Recorded> callsOf(Call call) const {
    std::vector<B2Fake::Recorded> out;
    for (const B2Fake::Recorded& r : fake_.calls()) {
      if (r.call == call) out.push_back(r);
    }
    return out;
  }

  // Shared by the key ids that tests add later, so a new authorization in those tests comes from
  // the new id and not from a different key.
  static constexpr const char* kKey = "K001application-key";
  TestHome home_;
  RecordingSleeper sleeper_;
  B2Fake fake_;
  std::string keyId_, bucket_, bucketId_;
};

}  // namespace

TEST_F(B2RequestsTest, OneAuthorizationServesEveryLaterCallOfTheThread) {
  B2 b2 = client();
  Error error;
  // Repeats the same call so that a client which authorized per request would show up as a count
  // above one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b2.bucketsWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  }
  ASSERT_TRUE(b2.itemsByNameInDirectory("/" + bucket_, nullptr, &error)) << error.fullDescription();
  EXPECT_EQ(fake_.count(Call::Authorize), 1u);

  std::vector<B2Fake::Recorded> calls = fake_.calls();
  // One authorization, three bucket listings and at least one file listing. The check is fatal
  // because the indexing below needs these entries.
  ASSERT_GE(calls.size(), 5u);
  const TestHTTPRequest& authorize = calls[0].request;
  EXPECT_EQ(calls[0].call, Call::Authorize);
  // HTTP Basic credentials are the Base64 form of id, colon and key. Only the authorization call
  // carries them; the later calls carry the token it returned.
  const std::string credentials = keyId_ + ":" + kKey;
  EXPECT_EQ(authorize.header("Authorization"), "Basic " + encodeBase64(dataOf(credentials)));
  for (const B2Fake::Recorded& r : calls) {
    EXPECT_EQ(r.request.header("User-Agent"), B2::kivUserAgent());
    EXPECT_EQ(r.status, 200) << r.request.target;
    if (r.call != Call::Authorize) {
      // The second request sets the reference, so this holds only if one token was sent with all
      // the calls after the authorization.
      EXPECT_EQ(r.request.header("Authorization"), calls[1].request.header("Authorization"));
    }
  }
  EXPECT_EQ(B2::kivUserAgent().rfind("Kiv/", 0), 0u);
  // The exact target shows that the account id travels in the query, and that the listing directly
  // follows the authorization.
  EXPECT_EQ(calls[1].request.target, std::string("/b2api/v1/b2_list_buckets?accountId=") + B2Fake::kAccountId);
}

TEST_F(B2RequestsTest, ARefusedKeyFailsAtOnceWithoutAPause) {
  // This delegate would agree to any retry, so the single attempt below comes from the loop's own
  // decision and not from a refusal.
  ScriptedDelegate delegate(true);
  Error error;
  EXPECT_FALSE(B2(keyId_, "wrong key").bucketsWithTargetConnectionDelegate(&delegate, &error));
  EXPECT_EQ(error.domain(), "B2ErrorDomain");
  EXPECT_EQ(error.code(), 401) << error.fullDescription();
  EXPECT_EQ(error.description(), "unauthorized");
  EXPECT_EQ(fake_.count(Call::Authorize), 1u);
  // The failure happens while obtaining the token, so the listing itself is never sent.
  EXPECT_EQ(fake_.count(Call::ListBuckets), 0u);
  EXPECT_EQ(delegate.asked, 0);
  EXPECT_TRUE(sleeper_.pauses().empty());

  // What a right key authorized on this thread vouches for no other key of
  // the same key id: neither the pooled authorization nor the pooled
  // upload URL.
  B2 good = client();
  // An upload is used because it fills both pools, the authorization and the upload URL, before
  // the wrong key is tried on the same thread.
  ASSERT_TRUE(good.createFileWithData(dataOf("x"), "/" + bucket_ + "/x", nullptr, nullptr, &error))
      << error.fullDescription();
  B2 wrong(keyId_, "wrong key");
  EXPECT_FALSE(wrong.bucketsWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), 401) << error.fullDescription();
  EXPECT_FALSE(wrong.createFileWithData(dataOf("y"), "/" + bucket_ + "/y", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), 401) << error.fullDescription();
  // The error code alone would not rule out that the bytes were sent through the pooled URL; the
  // fake holding no such file does.
  EXPECT_FALSE(fake_.fileContents(bucket_, "y"));
  // One for the first refused key, one for the good key, and one for each of the two later calls
  // with the wrong key. A refused authorization is thus not remembered either.
  EXPECT_EQ(fake_.count(Call::Authorize), 4u);
}

TEST_F(B2RequestsTest, ARefusedTokenIsDroppedAndAuthorizedAnewExactlyOnce) {
  B2 b2 = client();
  Error error;
  ASSERT_TRUE(b2.bucketsWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  // Expires the tokens on the service side only. The client still has its pooled token and learns
  // of the expiry from the 401 to its next call.
  fake_.expireAccountTokens();
  ScriptedDelegate delegate(true);
  ASSERT_TRUE(b2.itemsByNameInDirectory("/" + bucket_ + "/folder", &delegate, &error)) << error.fullDescription();
  EXPECT_EQ(fake_.count(Call::Authorize), 2u);
  // A refused token goes through the ordinary retry path: the delegate is asked and one pause is
  // made before the second attempt.
  EXPECT_EQ(delegate.asked, 1);
  ASSERT_EQ(sleeper_.pauses().size(), 1u);
  // The new authorization is pooled for the next call.
  ASSERT_TRUE(b2.bucketsWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  // Still two in total, the first authorization and the one after the refusal.
  EXPECT_EQ(fake_.count(Call::Authorize), 2u);
  std::vector<B2Fake::Recorded> lists = callsOf(Call::ListFileNames);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].status, 401);
  EXPECT_EQ(lists[1].status, 200);
  // The repeated request has to carry the new token; sending the old one again would only earn
  // another 401.
  EXPECT_NE(lists[0].request.header("Authorization"), lists[1].request.header("Authorization"));
}

TEST_F(B2RequestsTest, ErrorAnswersMapToCodesAndTexts) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One answer of the service and what the client must make of it. JSON answers with 403 or 404
  // become the shared error codes, while other content types keep the bare status. The text is the
  // message, else the code, else "400 error"; a body that is not a JSON object gives "HTTP error
  // 400".
  struct Case {
    const char* name;
    B2Fake::Reply reply;
    int64_t code;
    std::string description;
    // Whether the loop tries again. The status does not settle it alone: a 400 is final, except
    // when its message reports a socket time-out.
    bool retried;
  } cases[] = {
      {"403 JSON", B2Fake::errorReply(403, "access_denied", "not yours"), kErrorForbidden, "not yours", false},
      {"storage cap", B2Fake::errorReply(403, "storage_cap_exceeded", "Cannot upload files, storage cap exceeded."),
       kErrorStorageQuotaExceeded, "Cannot upload files, storage cap exceeded.", false},
      {"storage cap with another status", B2Fake::errorReply(400, "storage_cap_exceeded", ""),
       kErrorStorageQuotaExceeded, "storage_cap_exceeded", false},
      {"404 JSON", B2Fake::errorReply(404, "not_found", "gone"), kErrorNotFound, "gone", false},
      {"404 not JSON", B2Fake::Reply{404, "<html>no</html>", "text/html", {}}, 404, "HTTP error 404", false},
      {"403 not JSON", B2Fake::Reply{403, "{\"code\":\"x\"}", "text/plain", {}}, 403, "HTTP error 403", false},
      {"empty message", B2Fake::errorReply(400, "bad_request", ""), 400, "bad_request", false},
      {"empty message and code", B2Fake::errorReply(400, "", ""), 400, "400 error", false},
      {"null members", B2Fake::Reply{400, R"({"status":null,"code":null,"message":null})", "application/json", {}},
       400, "400 error", false},
      {"members of other types", B2Fake::Reply{400, R"({"status":"400","code":7,"message":[1]})", "application/json", {}},
       400, "400 error", false},
      {"JSON with a character set",
       B2Fake::Reply{400, R"({"status":400,"code":"bad_request","message":"no"})", "application/json; charset=utf-8", {}},
       400, "no", false},
      {"JSON that does not parse", B2Fake::Reply{400, "{not json", "application/json", {}}, 400, "HTTP error 400", false},
      {"JSON that is no object", B2Fake::Reply{400, "[1,2]", "application/json", {}}, 400, "HTTP error 400", false},
      {"socket time-out", B2Fake::errorReply(400, "bad_request", "java.net.SocketTimeoutException: Read timed out"),
       400, "java.net.SocketTimeoutException: Read timed out", true},
      {"408", B2Fake::errorReply(408, "request_timeout", "slow"), 408, "slow", true},
      {"429", B2Fake::errorReply(429, "too_many_requests", "slow down"), 429, "slow down", true},
      {"500", B2Fake::errorReply(500, "internal_error", "oops"), 500, "oops", true},
      {"HTML 503", B2Fake::Reply{503, "<html><body>busy</body></html>", "text/html", Headers{{"Retry-After", "7"}}},
       503, "HTTP error 503", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a new id, no case starts from an authorization pooled by the case before it.
    const std::string keyId = unique("key");
    fake_.addKey(keyId, kKey);
    // A retried failure is answered three times: with no delegate the
    // loop gives up after the third.
    fake_.failNext(Call::ListBuckets, c.reply, c.retried ? 3 : 1);
    const size_t before = fake_.count(Call::ListBuckets);
    const size_t pausesBefore = sleeper_.pauses().size();
    Error error;
    EXPECT_FALSE(B2(keyId, kKey).bucketsWithTargetConnectionDelegate(nullptr, &error));
    EXPECT_EQ(error.domain(), "B2ErrorDomain");
    EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(fake_.count(Call::ListBuckets) - before, c.retried ? 3u : 1u);
    // Pauses lie between attempts, so three attempts make two pauses, and a failure that is not
    // retried makes none.
    EXPECT_EQ(sleeper_.pauses().size() - pausesBefore, c.retried ? 2u : 0u);
    // A leftover fault would be served to the next case and spoil its result, so the queue must be
    // empty here.
    EXPECT_EQ(fake_.pendingFaults(), 0u);
  }
}

TEST_F(B2RequestsTest, JSONErrorsCarryTheServiceFields) {
  // Three copies, because 429 is retried and the fields checked below are those of the error that
  // finally ends the loop.
  fake_.failNext(Call::ListBuckets, B2Fake::errorReply(429, "too_many_requests", "slow down", {{"Retry-After", "12"}}),
                 3);
  Error error;
  EXPECT_FALSE(client().bucketsWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.integerEntry("b2Status"), 429);
  EXPECT_EQ(error.stringEntry("b2Code"), "too_many_requests");
  EXPECT_EQ(error.stringEntry("b2Message"), "slow down");
  EXPECT_EQ(error.integerEntry("b2RetryAfter"), 12);

  // Reads a leading integer: blanks and a sign are accepted, and reading stops at the first
  // character that is no digit, so "2.9" gives 2. Text without a number gives 0, and a value
  // beyond 32 bits is clamped to 2147483647.
  struct Header {
    const char* text;
    int32_t value;
  } headers[] = {{"5", 5}, {" 7 seconds", 7}, {"-3", -3}, {"soon", 0}, {"2.9", 2}, {"99999999999", INT32_MAX}};
  for (const Header& h : headers) EXPECT_EQ(B2ErrorResult::integerValue(h.text), h.value) << h.text;
}

TEST_F(B2RequestsTest, PausesFollowRetryAfterUpToTheBoundOrARandomSecond) {
  // A Retry-After counts only when positive and sent with a JSON error. Zero, a negative value, no
  // header or an HTML body all lead to the random pause of one to two seconds. The low limit of
  // 299 leaves a second for the time between the failure and the computed pause.
  struct Case {
    B2Fake::Reply reply;
    double low, high;
  } cases[] = {
      {B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "5"}}), 5, 5},
      // The rest of the 300-second bound, which began with this failure.
      {B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "3600"}}), 299, 300},
      {B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "0"}}), 1, 1.999},
      {B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "-5"}}), 1, 1.999},
      {B2Fake::errorReply(503, "service_unavailable", "busy"), 1, 1.999},
      {B2Fake::Reply{503, "<html>busy</html>", "text/html", {{"Retry-After", "5"}}}, 1, 1.999},
  };
  B2 b2 = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + (c.reply.headers.empty() ? "" : c.reply.headers[0].second));
    // Just one fault, so the second attempt succeeds and exactly one pause belongs to the case.
    fake_.failNext(Call::ListBuckets, c.reply);
    ScriptedDelegate delegate(true);
    const size_t before = sleeper_.pauses().size();
    Error error;
    ASSERT_TRUE(b2.bucketsWithTargetConnectionDelegate(&delegate, &error)) << error.fullDescription();
    // The delegate is asked at the first failure too, although its answer does not yet decide
    // anything.
    EXPECT_EQ(delegate.asked, 1);
    std::vector<double> pauses = sleeper_.pauses();
    ASSERT_EQ(pauses.size(), before + 1);
    EXPECT_GE(pauses.back(), c.low);
    EXPECT_LE(pauses.back(), c.high);
  }
}

TEST_F(B2RequestsTest, TheDelegateIsHeededFromTheThirdFailureAndTheAttemptsAreBounded) {
  // The argument of answer counts the questions from 1. With n < 4 the fourth question is the
  // first to get a no, so four attempts are made. A no to the first or second question is not
  // heeded, which is why "always no" still makes three.
  struct Case {
    const char* name;
    std::function<bool(int)> answer;  // null: no delegate
    size_t attempts;
    // When the delegate ends the loop, its own -7 is reported. When the attempts run out or there
    // is no delegate, the caller gets the service's 503.
    int64_t code;
  } cases[] = {
      {"always no", [](int) { return false; }, 3, -7},
      {"no after the third", [](int n) { return n < 3; }, 3, -7},
      {"no after the fourth", [](int n) { return n < 4; }, 4, -7},
      {"always yes", [](int) { return true; }, B2RequestLoop::kMaxAttempts, 503},
      {"no delegate", nullptr, 3, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fault more than the attempts allowed, so that the "always yes" case can only end at the
    // bound and not by a success.
    fake_.failNext(Call::ListBuckets, B2Fake::errorReply(503, "service_unavailable", "busy"),
                   B2RequestLoop::kMaxAttempts + 1);
    const size_t before = fake_.count(Call::ListBuckets);
    std::optional<ScriptedDelegate> delegate;
    if (c.answer) delegate.emplace(c.answer);
    Error error;
    EXPECT_FALSE(client().bucketsWithTargetConnectionDelegate(delegate ? &*delegate : nullptr, &error));
    EXPECT_EQ(fake_.count(Call::ListBuckets) - before, c.attempts);
    EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    if (delegate) {
      // One question per failed attempt, including the two whose answers are ignored.
      EXPECT_EQ(static_cast<size_t>(delegate->asked.load()), c.attempts);
    }
    // Drain what is left for the next case.
    while (fake_.pendingFaults() > 0) {
      // Without a delegate a call uses up at most three faults, so several calls may be needed.
      // Their results do not matter.
      Error ignored;
      client().bucketsWithTargetConnectionDelegate(nullptr, &ignored);
    }
  }
  // A failure that is neither transient nor a refused token ends the loop
  // without a question.
  ScriptedDelegate delegate(true);
  fake_.failNext(Call::ListBuckets, B2Fake::errorReply(400, "bad_request", "no"));
  Error error;
  EXPECT_FALSE(client().bucketsWithTargetConnectionDelegate(&delegate, &error));
  // A delegate that would say yes is not consulted, so it cannot turn a final error into a retry.
  EXPECT_EQ(delegate.asked, 0);
}

TEST_F(B2RequestsTest, EachThreadAuthorizesOnceAndOneAtATime) {
  // Slows the authorizations down so that threads starting together would overlap in the fake if
  // the client did not make them wait for each other.
  fake_.setAuthorizeDelay(0.05);
  for (int threads : {2, 3, 4}) {
    SCOPED_TRACE(threads);
    const std::string keyId = unique("key");
    fake_.addKey(keyId, kKey);
    const size_t before = fake_.count(Call::Authorize);
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    // The "-t" closes the key id, so the prefix match below cannot take an id ending in x1 for one
    // ending in x10.
    const std::string tag = keyId + "-t";
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; the rest is
      // captured by reference and outlives the join below.
      workers.emplace_back([&, t] {
        B2 b2(keyId, kKey);
        for (int i = 0; i < 3; ++i) {
          Error error;
          // A folder name per thread marks its requests, since the fake's log does not otherwise
          // tell which thread sent them.
          if (!b2.itemsByNameInDirectory("/" + bucket_ + "/" + tag + std::to_string(t), nullptr, &error)) ++failures;
        }
      });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failures, 0);
    // Each worker makes three calls but authorizes once, so four threads add four authorizations,
    // not twelve and not one.
    EXPECT_EQ(fake_.count(Call::Authorize) - before, static_cast<size_t>(threads));
    // Every thread used one token for all its calls, and no other thread
    // used it.
    std::map<std::string, std::set<std::string>> tokensByFolder;
    // The log also holds the requests of earlier rounds; the tag in the prefix picks out those of
    // this round.
    for (const B2Fake::Recorded& r : callsOf(Call::ListFileNames)) {
      std::string prefix = nlohmann::json::parse(r.request.body).value("prefix", "");
      if (prefix.rfind(tag, 0) == 0) tokensByFolder[prefix].insert(r.request.header("Authorization").value_or(""));
    }
    ASSERT_EQ(tokensByFolder.size(), static_cast<size_t>(threads));
    std::set<std::string> all;
    for (const auto& [folder, tokens] : tokensByFolder) {
      EXPECT_EQ(tokens.size(), 1u) << folder;
      all.insert(tokens.begin(), tokens.end());
    }
    // Each folder has one token, so a token shared by two threads would make this union smaller
    // than the number of threads.
    EXPECT_EQ(all.size(), static_cast<size_t>(threads));
  }
  // Checked once at the end, as the highest overlap over all three rounds.
  EXPECT_EQ(fake_.maxConcurrentAuthorizations(), 1);
}

TEST_F(B2RequestsTest, APausingThreadHoldsNoPoolLock) {
  // Thread A's first authorization (or upload URL) is answered with a 503,
  // and its pause blocks; thread B must get through its own check-out
  // meanwhile.
  for (Call call : {Call::Authorize, Call::GetUploadUrl}) {
    SCOPED_TRACE(call == Call::Authorize ? "account pool" : "upload pool");
    const std::string keyId = unique("key");
    fake_.addKey(keyId, kKey);
    if (call == Call::GetUploadUrl) {
      // Both threads know the bucket already.
      Error error;
      // Also leaves the bucket id cached, so neither thread has to look it up and the upload URL
      // request is where A meets its fault.
      ASSERT_TRUE(B2(keyId, kKey).bucketIdForBucketName(bucket_, nullptr, &error)) << error.fullDescription();
    }
    // A single fault. B is started only after A has met it, so B's own requests are answered
    // normally.
    fake_.failNext(call, B2Fake::errorReply(503, "service_unavailable", "busy"));
    const size_t pausesBefore = sleeper_.pauses().size();
    // Must come before A starts; otherwise its pause could pass before anything blocks it.
    sleeper_.hold();
    std::atomic<bool> aDone{false};
    std::thread a([&] {
      Error error;
      B2 b2(keyId, kKey);
      EXPECT_TRUE(b2.createFileWithData(dataOf("from A"), "/" + bucket_ + "/a-" + keyId, nullptr, nullptr, &error))
          << error.fullDescription();
      aDone = true;
    });
    // Returns once A is inside its pause, the moment at which a lock still held would stop B.
    sleeper_.waitForPauses(pausesBefore + 1);
    auto b = std::async(std::launch::async, [&] {
      Error error;
      return B2(keyId, kKey).createFileWithData(dataOf("from B"), "/" + bucket_ + "/b-" + keyId, nullptr, nullptr,
                                                &error).has_value();
    });
    // The time limit turns a blocked B into a failed expectation instead of a test that hangs.
    const bool bFinished = b.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(bFinished);
    // Shows that B finished while A was still paused, and not after it.
    EXPECT_FALSE(aDone);
    // Done whatever the outcome above, since A cannot be joined, nor a blocked B finish, while the
    // pause is held.
    sleeper_.release();
    a.join();
    // A get on an unfinished future would wait; the failure has already been noted above.
    if (bFinished) {
      EXPECT_TRUE(b.get());
    }
    EXPECT_EQ(fake_.fileContents(bucket_, "a-" + keyId), "from A");
    EXPECT_EQ(fake_.fileContents(bucket_, "b-" + keyId), "from B");
  }
}

TEST_F(B2RequestsTest, ACancelEndsALongWaitEarly) {
  // The real wait, which asks the delegate while it runs.
  B2RequestLoop::Sleeper recording = B2RequestLoop::setSleeper({});
  struct Case {
    const char* name;
    double cancelAfterSeconds;
  } cases[] = {{"cancelled before the first failure", 0}, {"cancelled during the first wait", 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.failNext(Call::ListBuckets, B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "60"}}),
                   B2RequestLoop::kMaxAttempts);
    const auto start = std::chrono::steady_clock::now();
    ScriptedDelegate delegate([&](int) {
      // Says yes until the set time has passed. With 0 even the first answer is no; with 0.5 the
      // answer changes while the first pause is running.
      return std::chrono::steady_clock::now() - start < std::chrono::duration<double>(c.cancelAfterSeconds);
    });
    const size_t before = fake_.count(Call::ListBuckets);
    Error error;
    EXPECT_FALSE(client().bucketsWithTargetConnectionDelegate(&delegate, &error));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Waiting out even one of the 60-second pauses would break this limit.
    EXPECT_LT(elapsed, 30);
    EXPECT_EQ(error.code(), -7) << error.fullDescription();
    // The first two failures are retried whatever the answer.
    EXPECT_EQ(fake_.count(Call::ListBuckets) - before, 3u);
    while (fake_.pendingFaults() > 0) {
      // Draining would otherwise sit through the real pauses, so they do nothing here; the real
      // wait returns before the next case.
      B2RequestLoop::setSleeper([](double) {});
      Error ignored;
      client().bucketsWithTargetConnectionDelegate(nullptr, &ignored);
      B2RequestLoop::setSleeper({});
    }
  }
  B2RequestLoop::setSleeper(recording);
}

namespace {

// Records the failures it is told of (the questions that carry one) and
// answers yes until cancelled, then no with "cancel requested" (-7); with
// cancelWhenTold it cancels in its answer to the first failure, as the
// restore does when the parent answers a retry status with a cancel.
class TellingDelegate : public TargetConnectionDelegate {
 public:
  explicit TellingDelegate(bool cancelWhenTold) : cancelWhenTold_(cancelWhenTold) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Questions asked during a pause carry no failure, so only real failures are recorded and only
    // they can trigger the cancel.
    if (error && !error->isEmpty()) {
      told_.push_back(error->description());
      // Set before the check below, so the same answer that records the failure is already a no.
      if (cancelWhenTold_) cancelled_ = true;
    }
    if (!cancelled_) return true;
    // Overwrites the caller's error, which is harmless to the record because the description was
    // copied first.
    if (error) *error = Error("TestDelegateDomain", -7, "cancel requested");
    return false;
  }
  void cancel() {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  std::vector<std::string> told() {
    // The list is returned as a copy made under the lock, so the caller can read it without
    // holding the lock.
    std::lock_guard<std::mutex> guard(lock_);
    return told_;
  }

 private:
  const bool cancelWhenTold_;
  // Guards the cancelled flag and the list, as a cancel may come from another thread while the
  // loop is asking.
  std::mutex lock_;
  bool cancelled_ = false;
  std::vector<std::string> told_;
};

}  // namespace

// A 503 that asks for a pause of years, under a retry bound of 2 seconds and
// a status interval of 1: the pause ends at the bound, the delegate hears
// of the failure before it begins, and a cancel (in that answer, or from
// elsewhere during the pause) ends the wait at once; the two retries that
// come before the delegate is heeded are then made at once.
TEST_F(B2RequestsTest, A503PauseEndsWithinTheBoundIsToldFirstAndEndsOnACancel) {
  B2RequestLoop::Sleeper recording = B2RequestLoop::setSleeper({});
  // Read from the environment for this test only; it is unset at the end so that other tests keep
  // their usual bound.
  setenv("KIV_TEST_RETRY_LIMIT_SECONDS", "2", 1);
  home_.setHTTPTimeoutSeconds(1);
  // In the first case the pause uses up the 2 seconds, the second attempt fails, and the loop ends
  // with 503 before a third. The cancelled cases make all three attempts, because only the third
  // answer is heeded. The limit of 0.9 seconds lies below the status interval of 1, so the cancel
  // must be noticed sooner than the next status would be due.
  struct Case {
    const char* name;
    bool cancelWhenTold;
    double cancelAfter;  // seconds; negative: no cancel from elsewhere
    int64_t code;
    size_t attempts;
    double lowSeconds, highSeconds;
  } cases[] = {{"to the bound", false, -1, 503, 2, 1.9, 3.5},
               {"cancel in the answer", true, -1, -7, 3, 0, 0.5},
               {"cancel during the pause", false, 0.3, -7, 3, 0.25, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.failNext(Call::ListBuckets,
                   B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "99999999"}}),
                   B2RequestLoop::kMaxAttempts);
    B2 b2 = client();
    Error error;
    TellingDelegate delegate(c.cancelWhenTold);
    std::thread canceller;
    // Only the last case starts this thread. It refers to the delegate and the case, so it is
    // joined before either goes out of scope.
    if (c.cancelAfter >= 0) {
      canceller = std::thread([&delegate, &c] {
        std::this_thread::sleep_for(std::chrono::duration<double>(c.cancelAfter));
        delegate.cancel();
      });
    }
    const size_t before = fake_.count(Call::ListBuckets);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b2.bucketsWithTargetConnectionDelegate(&delegate, &error));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The join comes after the time is taken, so waiting for the canceller cannot lengthen the
    // measured duration.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    EXPECT_EQ(fake_.count(Call::ListBuckets) - before, c.attempts);
    EXPECT_GE(seconds, c.lowSeconds);
    EXPECT_LE(seconds, c.highSeconds);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(delegate.told().empty());
    EXPECT_EQ(delegate.told().front(), "busy");
    while (fake_.pendingFaults() > 0) {
      B2RequestLoop::setSleeper([](double) {});
      Error ignored;
      client().bucketsWithTargetConnectionDelegate(nullptr, &ignored);
      B2RequestLoop::setSleeper({});
    }
  }
  unsetenv("KIV_TEST_RETRY_LIMIT_SECONDS");
  // Puts the fixture's recorder back in place of the real wait.
  B2RequestLoop::setSleeper(recording);
}

// The request layer against a scripted loopback fake: error mapping and the
// retry policy, with the pauses taken by a recording sleeper.
#include "keelson/s3/S3Request.h"

#include <gtest/gtest.h>

#include <atomic>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

const char* kNoSuchKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key does not "
    "exist.</Message><Key>k</Key><RequestId>R1</RequestId></Error>";

// Leaves the Message element out when no message is given, so tests can cover answers that carry
// only a code. The texts are not escaped.
std::string errorDocument(const std::string& code, const std::string& message = "") {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code>";
  if (!message.empty()) doc += "<Message>" + message + "</Message>";
  return doc + "<RequestId>R</RequestId></Error>";
}

// Answers request n (from 0) with replies[n], and the last reply after that.
struct Reply {
  int status;
  std::string body;
  // The default lets a reply be written as just a status and a body.
  std::vector<std::pair<std::string, std::string>> headers{};
  // When set, the connection is reset and the status, body and headers of this reply are not used.
  bool reset = false;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Reply> replies)
      : replies_(std::move(replies)), server_([this](TestHTTPExchange& x) {
          // The increment is atomic, so each request gets its own number even when connections
          // overlap. With two replies the third request has n = 2, and min(2, 1) picks the last
          // one again. The list must not be empty, or size() - 1 would wrap around.
          size_t n = count_++;
          const Reply& r = replies_[std::min(n, replies_.size() - 1)];
          if (r.reset) {
            x.resetAfterResponse();
            return;
          }
          x.respond(r.status, r.body, r.headers);
        }) {}
  TestHTTPServer& server() { return server_; }
  int port() const { return server_.port(); }
  size_t count() const { return count_; }

 private:
  std::vector<Reply> replies_;
  std::atomic<size_t> count_{0};
  // Declared last on purpose: members are built in this order and destroyed in reverse, so the
  // handler finds the replies and the counter ready at its first request and they outlive the
  // server.
  TestHTTPServer server_;
};

// Builds a request that is expected to be valid. A failed create is only recorded as a test
// failure and a null pointer still comes back, so tests of refused arguments call
// S3Request::create themselves.
std::unique_ptr<S3Request> request(int port, const std::string& method = "GET", const std::string& path = "/b/k",
                                   std::optional<std::string> query = std::nullopt, int32_t version = 4) {
  Error error;
  auto r = S3Request::create(method, "127.0.0.1", port, false, path, query, testProvider(version), nullptr, &error);
  EXPECT_TRUE(r) << error.fullDescription();
  return r;
}

// Each test gets its own home and sleeper. Within one test, the pauses of all its requests add up
// in the same sleeper.
class S3RequestTest : public ::testing::Test {
 protected:
  TestHome home_;
  RecordingSleeper sleeper_;
};

}  // namespace

TEST_F(S3RequestTest, NotFoundAnswersFailAtOnce) {
  ScriptedServer fake({{404, kNoSuchKey}});
  CountingDelegate delegate;
  auto r = request(fake.port());
  Error error;
  EXPECT_FALSE(r->dataWithTargetConnectionDelegate(&delegate, &error));
  EXPECT_EQ(error.domain(), "S3ServiceErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), r->urlText() + " not found");
  EXPECT_EQ(error.stringEntry("AmazonCode"), "NoSuchKey");
  EXPECT_EQ(error.stringEntry("AmazonRequestId"), "R1");
  EXPECT_EQ(error.integerEntry("HTTPStatusCode"), 404);
  // A 404 is final: the delegate is not asked, and the server sees one request only.
  EXPECT_EQ(delegate.asked, 0);
  EXPECT_EQ(fake.count(), 1u);

  // HEAD of a missing key: no body to read.
  ScriptedServer head({{404, ""}});
  auto h = request(head.port(), "HEAD");
  Error headError;
  EXPECT_FALSE(h->dataWithTargetConnectionDelegate(&delegate, &headError));
  EXPECT_EQ(headError.code(), kErrorNotFound);
  // With no body there is no service code to read, so InternalError fills that entry, while the
  // HTTP status still tells that the key is missing.
  EXPECT_EQ(headError.stringEntry("AmazonCode"), "InternalError");
  EXPECT_EQ(headError.integerEntry("HTTPStatusCode"), 404);
}

TEST_F(S3RequestTest, ServerErrorsAreRetriedWithGrowingPausesWithinABound) {
  ScriptedServer fake({{503, errorDocument("SlowDown", "Please reduce your request rate.")},
                       {503, errorDocument("SlowDown")},
                       {200, "data"}});
  CountingDelegate delegate;
  Error error;
  std::optional<Data> data = request(fake.port())->dataWithTargetConnectionDelegate(&delegate, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(textOf(*data), "data");
  // Each pause is 1.5 times the one before: 0.5, then 0.75. These first retries happen without
  // asking the delegate.
  EXPECT_EQ(sleeper_.pauses(), (std::vector<double>{0.5, 0.75}));
  EXPECT_EQ(delegate.asked, 0);

  // 500 with an empty body: no description, retried without asking until
  // the bound, then asked; a no ends it.
  ScriptedServer broken({{500, ""}});
  CountingDelegate no(false);
  Error brokenError;
  EXPECT_FALSE(request(broken.port())->dataWithTargetConnectionDelegate(&no, &brokenError));
  // The first exchange plus the unasked retries; only then does the question come. The delegate's
  // no ends the request, and the error that comes back is the delegate's own.
  EXPECT_EQ(broken.count(), static_cast<size_t>(S3Request::kMaxUnaskedServerErrorRetries) + 1);
  EXPECT_EQ(no.asked, 1);
  EXPECT_EQ(brokenError.domain(), "TestDelegateDomain");
  CountingDelegate yes;
  // Six failures before the success: the first four are retried unasked, the fifth and the sixth
  // need a yes, hence two questions.
  ScriptedServer broken2({{500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {200, "late"}});
  Error e2;
  EXPECT_TRUE(request(broken2.port())->dataWithTargetConnectionDelegate(&yes, &e2)) << e2.fullDescription();
  EXPECT_EQ(yes.asked, 2);
  std::vector<double> pauses = sleeper_.pauses();
  // The fixture's sleeper has collected all three requests: 2 pauses for the first, 4 for the
  // refused one and 6 for the late success.
  EXPECT_EQ(pauses.size(), 2u + 4u + 6u);
  // The sixth pause has grown five times, from 0.5 to 3.796875. It starts from 0.5 because each
  // request has a delay of its own.
  EXPECT_EQ(pauses.back(), 0.5 * 1.5 * 1.5 * 1.5 * 1.5 * 1.5);

  ScriptedServer once({{500, ""}});
  auto r = request(once.port());
  Error mapped;
  // Without a delegate nobody can agree to a further try, so the error mapped from the answer
  // comes back itself. The empty body leaves it without a localized description.
  EXPECT_FALSE(r->dataWithTargetConnectionDelegate(nullptr, &mapped));
  EXPECT_EQ(mapped.code(), kErrorS3ServiceError);
  EXPECT_EQ(mapped.stringEntry("AmazonCode"), "InternalError");
  EXPECT_EQ(mapped.integerEntry("HTTPStatusCode"), 500);
  EXPECT_FALSE(mapped.stringEntry(Error::kLocalizedDescriptionKey));
}

TEST_F(S3RequestTest, RetryTable) {
  // Each row gives the first answer and what must follow: whether the delegate is asked, which
  // pauses are taken when it says yes, and whether the second answer, a 200, is reached. The
  // status alone does not decide: 409 and 400 are retried for one service code and final for
  // another.
  struct Case {
    const char* name;
    Reply first;
    bool asked;
    std::vector<double> pauses;  // with a delegate that says yes
    bool retried;
  } cases[] = {
      {"409 OperationAborted", {409, errorDocument("OperationAborted")}, true, {0.5}, true},
      {"409 other", {409, errorDocument("BucketNotEmpty")}, false, {}, false},
      {"400 RequestTimeout", {400, errorDocument("RequestTimeout")}, true, {S3Request::kQuickRetryPauseSeconds}, true},
      {"400 other", {400, errorDocument("InvalidArgument", "bad")}, false, {}, false},
      {"403 AccessDenied", {403, errorDocument("AccessDenied")}, false, {}, false},
      {"connection reset", {0, "", {}, true}, true, {S3Request::kQuickRetryPauseSeconds}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sleeper for each row, so that the comparison sees the pauses of this row and not those of
    // earlier ones.
    RecordingSleeper sleeper;
    ScriptedServer fake({c.first, {200, "ok"}});
    CountingDelegate yes;
    Error error;
    std::optional<Data> data = request(fake.port())->dataWithTargetConnectionDelegate(&yes, &error);
    EXPECT_EQ(data.has_value(), c.retried) << error.fullDescription();
    EXPECT_EQ(yes.asked, c.asked ? 1 : 0);
    EXPECT_EQ(sleeper.pauses(), c.pauses);
    if (!c.retried) {
      EXPECT_EQ(error.code(), kErrorS3ServiceError);
      EXPECT_EQ(fake.count(), 1u);
    }
    // A delegate that always says no: one exchange, its error.
    ScriptedServer again({c.first, {200, "ok"}});
    CountingDelegate no(false);
    Error noError;
    EXPECT_FALSE(request(again.port())->dataWithTargetConnectionDelegate(&no, &noError));
    EXPECT_EQ(again.count(), 1u);
    // Only errors that may be retried reach the delegate, so only for those does its own error
    // replace the mapped one.
    if (c.asked) {
      EXPECT_EQ(noError.domain(), "TestDelegateDomain");
    }
  }
}

TEST_F(S3RequestTest, QuickRetriesAreBounded) {
  // A peer that resets every connection: after the quick retries, each
  // further one pauses with the growing delay.
  ScriptedServer resetting({{0, "", {}, true}});
  // Agrees until the question numbered limit. The base class does the counting and its own answer
  // is dropped. With a limit of kMaxQuickRetries + 3 there are kMaxQuickRetries + 2 yeses, and so
  // that many pauses.
  struct StopAfter : CountingDelegate {
    int limit;
    explicit StopAfter(int l) : limit(l) {}
    bool targetConnectionShouldRetryOnTransientError(Error* error) override {
      CountingDelegate::targetConnectionShouldRetryOnTransientError(error);
      return asked < limit;
    }
  } delegate(S3Request::kMaxQuickRetries + 3);
  Error error;
  EXPECT_FALSE(request(resetting.port())->dataWithTargetConnectionDelegate(&delegate, &error));
  std::vector<double> pauses = sleeper_.pauses();
  ASSERT_EQ(pauses.size(), static_cast<size_t>(S3Request::kMaxQuickRetries) + 2);
  // The last quick retry still has the short pause; from the next one on the delay starts at 0.5
  // and grows as it does for server errors.
  EXPECT_EQ(pauses[S3Request::kMaxQuickRetries - 1], S3Request::kQuickRetryPauseSeconds);
  EXPECT_EQ(pauses[S3Request::kMaxQuickRetries], 0.5);
  EXPECT_EQ(pauses[S3Request::kMaxQuickRetries + 1], 0.75);

  // A redirect loop ends.
  TestHTTPServer* self = nullptr;
  // The handler needs the address of the server it belongs to, so it reads a pointer captured by
  // reference. That pointer is set right after construction and before any request is sent.
  TestHTTPServer loop([&](TestHTTPExchange& x) {
    x.respond(307, "", {{"Location", self->url("/b/k")}});
  });
  self = &loop;
  CountingDelegate always;
  Error loopError;
  EXPECT_FALSE(request(loop.port())->dataWithTargetConnectionDelegate(&always, &loopError));
  EXPECT_EQ(loopError.code(), -1);
  // Redirects count against the bound on quick retries, so even a delegate that always agrees
  // cannot keep the loop going.
  EXPECT_EQ(loop.requests().size(), static_cast<size_t>(S3Request::kMaxQuickRetries) + 1);
}

TEST_F(S3RequestTest, RedirectMovesTheRequestAndSignsItAnew) {
  ScriptedServer second({{200, "moved here"}});
  // The second server is created first because its port goes into the Location of this one.
  ScriptedServer first({{307, errorDocument("TemporaryRedirect"), {{"Location", "http://127.0.0.1:" + std::to_string(second.port()) + "/b/k"}}}});
  CountingDelegate yes;
  Error error;
  auto r = request(first.port(), "PUT");
  r->setRequestBody(dataOf("body"));
  std::optional<Data> data = r->dataWithTargetConnectionDelegate(&yes, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(textOf(*data), "moved here");
  EXPECT_EQ(yes.asked, 1);
  // The redirect changes the request object itself, which now has the port of the new server. The
  // body has to be sent again in full, with a signature made for the new target.
  EXPECT_EQ(r->port(), second.port());
  auto moved = second.server().requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].body, "body");
  EXPECT_TRUE(moved[0].header("Authorization"));
  EXPECT_EQ(moved[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(sleeper_.pauses(), (std::vector<double>{S3Request::kQuickRetryPauseSeconds}));

  // No usable Location: fails at once.
  ScriptedServer bare({{307, ""}});
  Error bareError;
  EXPECT_FALSE(request(bare.port())->dataWithTargetConnectionDelegate(&yes, &bareError));
  EXPECT_EQ(bareError.code(), -1);
  // The "(null)" in the text stands for the Location header that the answer did not have.
  EXPECT_EQ(bareError.description(), "invalid redirect URL (null)");
}

TEST_F(S3RequestTest, OtherAnswersAndLocalRefusals) {
  ScriptedServer notAllowed({{405, "nope"}});
  Error error;
  auto r = request(notAllowed.port());
  EXPECT_FALSE(r->dataWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), -17);
  EXPECT_EQ(error.description(), r->urlText() + " 405 error");

  ScriptedServer mismatch({{403, errorDocument("SignatureDoesNotMatch", "The signature does not match")}});
  // Both signature versions report the string they signed, so it can be compared with the
  // service's. Only version 4 builds a canonical request, so only there does the error carry one.
  for (int32_t version : {2, 4}) {
    Error e;
    EXPECT_FALSE(request(mismatch.port(), "GET", "/b/k", std::nullopt, version)->dataWithTargetConnectionDelegate(nullptr, &e));
    EXPECT_EQ(e.code(), kErrorS3ServiceError);
    EXPECT_EQ(e.stringEntry("AmazonCode"), "SignatureDoesNotMatch");
    EXPECT_NE(e.description().find(": The signature does not match"), std::string::npos) << e.description();
    EXPECT_TRUE(e.stringEntry("KivStringToSign"));
    EXPECT_EQ(e.stringEntry("KivCanonicalRequest").has_value(), version == 4);
  }

  ScriptedServer garbage({{400, "  not xml at all \n"}});
  Error g;
  auto gr = request(garbage.port());
  EXPECT_FALSE(gr->dataWithTargetConnectionDelegate(nullptr, &g));
  // A body that is not XML goes into the description with the white space around it removed, and
  // the service code falls back to InternalError.
  EXPECT_EQ(g.description(), "GET " + gr->urlText() + ": 400 error 'not xml at all'");
  EXPECT_EQ(g.stringEntry("AmazonCode"), "InternalError");

  Error refused;
  // The leading question mark is refused when the request is created, so no connection is tried.
  EXPECT_FALSE(S3Request::create("GET", "127.0.0.1", 1, false, "/b/", std::string("?location"), testProvider(4),
                                 nullptr, &refused));
  EXPECT_EQ(refused.code(), -1);
  EXPECT_EQ(refused.description(), "query string may not begin with a ?");

  Error badURL;
  auto bad = S3Request::create("GET", "bad host", std::nullopt, false, "/b/k", std::nullopt, testProvider(4), nullptr,
                               &badURL);
  // A host with a space passes creation; the URL is only found to be invalid when the request is
  // sent.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->dataWithTargetConnectionDelegate(nullptr, &badURL));
  EXPECT_EQ(badURL.domain(), "S3ServiceErrorDomain");
  EXPECT_EQ(badURL.code(), -2);
  EXPECT_EQ(badURL.description(), "invalid URL: http://bad host/b/k");
}

TEST_F(S3RequestTest, KeysAreEscapedPerSegmentAndHeadersAreSigned) {
  ScriptedServer fake({{200, ""}});
  // The slashes of the path stay as separators while the other reserved characters in each segment
  // are escaped. The query is passed on as given.
  auto r = request(fake.port(), "PUT", "/b/dir/a b+c&d=e?f%g#h", std::string("x=1"), 4);
  // Setting an empty body is not the same as setting none: the request states a length of 0, and
  // that header is among the signed ones.
  r->setRequestBody(Data());
  r->setRequestHeader("text/plain", "Content-Type");
  Error error;
  ASSERT_TRUE(r->dataWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  auto sent = fake.server().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/b/dir/a%20b%2Bc%26d%3De%3Ff%25g%23h?x=1");
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_EQ(sent[0].header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string auth = sent[0].header("Authorization").value_or("");
  // The signed names are in lowercase, sorted and joined by semicolons. The comma at the end of
  // the searched text makes sure that no further name follows x-amz-date.
  EXPECT_NE(auth.find("SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos)
      << auth;

  ScriptedServer v2({{200, ""}});
  ASSERT_TRUE(request(v2.port(), "GET", "/b/k", std::nullopt, 2)->dataWithTargetConnectionDelegate(nullptr, &error));
  auto v2sent = v2.server().requests();
  EXPECT_TRUE(v2sent[0].header("Date"));
  EXPECT_FALSE(v2sent[0].header("x-amz-date"));
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // value begins with the version 2 scheme and the key id.
  EXPECT_EQ(v2sent[0].header("Authorization")->rfind("AWS AKID:", 0), 0u);
}

TEST_F(S3RequestTest, AStallIsATransientTimeoutThatAsks) {
  // The limit must lie below the 3 seconds the first answer is held back, or the stall would not
  // be noticed as one.
  home_.setHTTPTimeoutSeconds(1);
  std::atomic<int> n{0};
  TestHTTPServer stalling([&](TestHTTPExchange& x) {
    if (n++ == 0) {
      x.pause(3);
      return;
    }
    x.respond(200, "after stall");
  });
  CountingDelegate yes;
  Error error;
  std::optional<Data> data = request(stalling.port())->dataWithTargetConnectionDelegate(&yes, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(yes.asked, 1);
  // A timeout is asked about like a reset connection, but it waits with the growing delay and not
  // with the short pause.
  EXPECT_EQ(sleeper_.pauses(), (std::vector<double>{0.5}));
}

TEST_F(S3RequestTest, TheHeaderDumpNeverShowsTheSignature) {
  ScriptedServer fake({{400, errorDocument("MalformedHeaderValue", "bad header")}});
  std::string logged;
  {
    LogCapture capture;
    Error error;
    EXPECT_FALSE(request(fake.port())->dataWithTargetConnectionDelegate(nullptr, &error));
    // The text is copied out while the capture is still active, since the capture ends with this
    // block.
    logged = capture.all();
  }
  // The signature is taken from what the server received, so the search in the log is for the real
  // value and not for a made-up one.
  std::string auth = fake.server().requests().at(0).header("Authorization").value_or("");
  // Without this stop, an absent header would make the substr below throw, as the search for the
  // signature part would give npos.
  ASSERT_FALSE(auth.empty());
  EXPECT_NE(logged.find("header: x-amz-date = "), std::string::npos) << logged;
  EXPECT_NE(logged.find("header: Authorization = (not shown)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(auth.substr(auth.find("Signature="))), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos);
}

// The Amazon Drive request layer against the loopback fake: what each
// attempt sends, where the access token may go, the error mapping, the
// retry table (attempts, delegate questions, pauses), the token grant and
// the token cache with its expiry dates.
#include "keelson/amazondrive/AmazonDriveRequest.h"

#include <gtest/gtest.h>

#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/amazondrive/support/AmazonDriveTestFixture.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

// metadataURL() ends in a slash, so this is the path /drive/v1/account/quota on the metadata host.
// The tests script answers by path prefix, and requests to this URL fall under "/drive/v1/".
const std::string kQuotaURL = AmazonDriveFake::metadataURL() + "account/quota";

class AmazonDriveRequestTest : public AmazonDriveTest {
 protected:
  // Requests made here take the fixture's refresh token, factory and settings as they are at the
  // time of the call. Two requests made through the same factory_ therefore share its cached
  // access token, and a test that swaps factory_ starts over without one. The url must parse,
  // since it is dereferenced right after the check.
  std::unique_ptr<AmazonDriveRequest> request(const std::string& method, const std::string& url,
                                              TargetConnectionDelegate* tcd = nullptr) {
    std::optional<URL> u = URL::create(url);
    EXPECT_TRUE(u) << url;
    return std::make_unique<AmazonDriveRequest>(method, *u, refreshToken_, factory_.get(), nullptr, tcd, settings_);
  }
};

}  // namespace

TEST_F(AmazonDriveRequestTest, AnAttemptCarriesTheTokenFetchedByTheGrant) {
  LogCapture log;
  auto r = request("POST", AmazonDriveFake::metadataURL() + "nodes");
  r->setRequestHeader("application/json", "Content-Type");
  // The caller tries to supply its own Authorization header. The checks further down expect the
  // granted token and a header count of one, so the forged value must be replaced, not sent beside
  // the real one.
  r->setRequestHeader("Bearer forged", "Authorization");
  r->setRequestBody(dataFromString(R"({"name":"x","kind":"FOLDER","parents":[")" + fake_->rootId() + R"("]})"));
  Error error;
  ASSERT_TRUE(r->data(&error)) << error.fullDescription();
  EXPECT_EQ(r->httpResponseCode(), 201);

  const std::vector<TestHTTPRequest> sent = fake_->requests();
  // No token is cached yet, so the single call to data() causes two requests, first the grant and
  // then the POST. The order matters because the POST needs the token that the grant brings back.
  ASSERT_EQ(sent.size(), 2u);
  const TestHTTPRequest& grant = sent[0];
  EXPECT_EQ(grant.target, "/auth/o2/token");
  EXPECT_EQ(grant.header("Host"), "api.amazon.com");
  EXPECT_TRUE(grant.header("Date"));
  EXPECT_EQ(grant.headerCount("Authorization"), 0u);
  EXPECT_NE(grant.body.find("grant_type=refresh_token"), std::string::npos);
  // The refresh token travels in a form body and has to be percent-encoded: '|' becomes %7C, '+'
  // becomes %2B and '=' becomes %3D, while '/' stays. A bare '+' would be read as a space by a
  // form decoder and the token would no longer match.
  EXPECT_NE(grant.body.find("refresh_token=Atzr%7Crefresh%2Btoken/with%3Dsigns"), std::string::npos) << grant.body;
  const TestHTTPRequest& call = sent[1];
  EXPECT_EQ(call.header("Host"), AmazonDriveFake::kMetadataHost);
  EXPECT_EQ(call.header("Authorization"), "Bearer Atza|fake-access-1+/=");
  EXPECT_EQ(call.headerCount("Authorization"), 1u);
  EXPECT_EQ(call.header("Content-Length"), std::to_string(call.body.size()));

  // The token is kept: the next request runs no grant.
  ASSERT_TRUE(request("GET", kQuotaURL)->data(&error)) << error.fullDescription();
  EXPECT_EQ(fake_->grants(), 1);
  // The capture was opened before the first request, so it covers the grant and both calls. The
  // refresh token is looked for both as it is and in its percent-encoded form, because a logged
  // request body would hold the second one.
  for (const char* secret : {"Atza|fake-access", "Atzr|refresh", "refresh%2Btoken", "secret with spaces"}) {
    EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
  }
}

TEST_F(AmazonDriveRequestTest, TheTokenGoesOnlyToTheServicesHosts) {
  // Each address differs from a proper one in some respect: the host, the scheme, an explicit
  // port, user info, or a host name that merely contains a familiar part. The last one begins with
  // drive.amazonaws.com but belongs to another domain, which a prefix comparison would let
  // through.
  const std::vector<std::string> refused = {
      std::string("https://") + kForeignHost + "/drive/v1/account/quota",
      "http://cdws.us-east-1.amazonaws.com/drive/v1/account/quota",
      "https://cdws.us-east-1.amazonaws.com:8443/drive/v1/account/quota",
      "https://user@cdws.us-east-1.amazonaws.com/drive/v1/account/quota",
      "https://cdws.s3.amazonaws.com/drive/v1/",
      "https://bucket.s3.amazonaws.com/x",
      "https://drive.amazonaws.com.evil.example.com/x",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    Error error;
    EXPECT_FALSE(request("GET", url, &yes_)->data(&error));
    EXPECT_EQ(error.domain(), "AmazonDriveErrorDomain");
    EXPECT_EQ(error.code(), -1);
    // rfind with position 0 tests whether the description starts with this text, so the rest,
    // which depends on the address, stays free.
    EXPECT_EQ(error.description().rfind("refusing to send the access token to ", 0), 0u) << error.description();
  }
  // Not even a grant went out, so the address is checked before a token is fetched. The delegate
  // would have agreed to a retry, and the zero shows that a refusal is not put to it.
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(yes_.asked, 0);
}

TEST_F(AmazonDriveRequestTest, ErrorMapping) {
  // code and description are what the caller sees after the mapping, not necessarily the HTTP
  // status. A row without serviceCode leaves that entry unchecked, whereas nodeId is compared for
  // every row, so an unset nodeId demands that the error has no such entry.
  struct Row {
    AmazonReply reply;
    int64_t code;
    std::string description;
    std::optional<std::string> serviceCode = std::nullopt, nodeId = std::nullopt;
  };
  const std::string path = "/drive/v1/account/quota";
  // A body counts as a service error when it parses and has a JSON media type; text/plain, broken
  // JSON and the near miss "+jsonx" fall back to the method, URL and status. A 400 may carry a
  // second JSON document as its message: an inner statusCode of 404 turns it into not found, while
  // an inner 409 leaves it a 400.
  const std::vector<Row> rows = {
      {amazonError(404, "Node does not exist"), kErrorNotFound, path + " not found"},
      {{404, "gone", "text/plain"}, 404, "GET " + kQuotaURL + ": HTTP error 404"},
      {{404, "{broken", "application/json"}, 404, "GET " + kQuotaURL + ": HTTP error 404"},
      {amazonError(403, "Forbidden"), kErrorForbidden, "Forbidden"},
      {amazonError(400, "Next token is expired"), kErrorListingTokenExpired, "Next token is expired"},
      {amazonError(400, R"({"statusCode":"404","message":"parent not found"})"), kErrorNotFound,
       path + " not found"},
      {amazonError(400, R"({"statusCode":"409"})"), 400, R"({"statusCode":"409"})"},
      {amazonError(400, "Cannot read from request."), 500, "Cannot read from request."},
      {amazonError(400, "Invalid input"), 400, "Invalid input"},
      {{400, R"({"code":"X"})", "application/json; charset=UTF-8"}, 400, "HTTP error 400", "X"},
      {{409, R"({"message":"exists","code":"NAME_ALREADY_EXISTS","info":{"nodeId":"nd9"}})",
        "application/vnd.error+json"},
       409, "exists", "NAME_ALREADY_EXISTS", "nd9"},
      {{409, R"({"message":"exists"})", "application/vnd.error+jsonx"}, 409, "GET " + kQuotaURL + ": HTTP error 409"},
      {amazonError(418, "teapot"), 418, "teapot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.body);
    script("/drive/v1/", {row.reply});
    Error error;
    // dataOnce hands back the error of one answer. With data() the retry rules would come in
    // between, for instance for the 400 that is mapped to 500.
    EXPECT_FALSE(request("GET", kQuotaURL)->dataOnce(&error));
    EXPECT_EQ(error.domain(), "AmazonDriveErrorDomain");
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.description(), row.description);
    if (row.serviceCode) {
      EXPECT_EQ(error.stringEntry("code"), row.serviceCode);
    }
    EXPECT_EQ(error.stringEntry("nodeId"), row.nodeId);
  }
}

// A 400 answer's message of any size reaches the error and the log as an
// excerpt of 4 KiB at most.
TEST_F(AmazonDriveRequestTest, ALargeMessageIsKeptAsAnExcerpt) {
  const std::string message(100000, 'm');
  // The second body is itself JSON with a statusCode, so the large text also passes through the
  // step that looks inside a 400's message for an inner status.
  for (const std::string& body : {message, "{\"statusCode\":\"409\",\"x\":\"" + message + "\"}"}) {
    script("/drive/v1/", {amazonError(400, body)});
    LogCapture log;
    Error error;
    EXPECT_FALSE(request("GET", kQuotaURL)->dataOnce(&error));
    EXPECT_EQ(error.code(), 400);
    EXPECT_EQ(error.description(), textExcerpt(body));
    // A log line holds more than the excerpt, such as the words around it, so its limit is twice
    // the excerpt's size. That is still far below the 100000 bytes of the message.
    for (const std::string& line : log.lines()) EXPECT_LE(line.size(), 2 * kMaxTextExcerptBytes) << line.substr(0, 200);
    EXPECT_EQ(log.count("unexpected"), 1u) << log.all().substr(0, 2000);
  }
}

TEST_F(AmazonDriveRequestTest, RetryTable) {
  const AmazonReply ok{200, "{\"ok\":1}", "application/json"};
  const std::string content = AmazonDriveFake::contentURL() + "nodes/nd5/content";
  const std::string trash = AmazonDriveFake::metadataURL() + "trash/nd5";
  // attempts counts requests to the scripted path, without grants, and pauses holds the seconds
  // waited between them. A retry that goes out at once, as after a 401, adds an attempt but no
  // pause.
  struct Row {
    std::string name;
    std::string method, url;
    std::vector<AmazonReply> replies;
    bool delegateAnswer;
    std::optional<int64_t> code;  // none: success
    size_t attempts;
    int questions;
    std::vector<double> pauses;
    int grants;
  };
  // Ten retries without asking; the eleventh retry is put to the delegate.
  std::vector<double> tenPauses = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // A code of -7 is the test delegate's own refusal, which takes the place of the service's error
  // once the delegate says no. In the last row ten retries follow the first attempt, which makes
  // 11 attempts and 10 pauses, and then the one question ends it.
  const std::vector<Row> rows = {
      {"404", "GET", kQuotaURL, {amazonError(404, "x")}, true, kErrorNotFound, 1, 0, {}, 1},
      {"403", "GET", kQuotaURL, {amazonError(403, "x")}, true, kErrorForbidden, 1, 0, {}, 1},
      {"401: new token, retry at once", "GET", kQuotaURL, {amazonError(401, "Unauthorized"), ok}, false,
       std::nullopt, 2, 0, {}, 2},
      {"400 token expired: new token, paused retry", "GET", kQuotaURL, {amazonError(400, "Token has expired"), ok},
       false, std::nullopt, 2, 0, {2}, 2},
      {"500 retried without asking", "GET", kQuotaURL, {amazonError(500, "x"), amazonError(500, "x"), ok}, false,
       std::nullopt, 3, 0, {2, 2}, 1},
      {"429 retried without asking", "GET", kQuotaURL, {amazonError(429, "x"), ok}, false, std::nullopt, 2, 0, {2},
       1},
      {"400 Cannot read from request. is a 500", "GET", kQuotaURL,
       {amazonError(400, "Cannot read from request."), ok}, false, std::nullopt, 2, 0, {2}, 1},
      {"503 asked", "GET", kQuotaURL, {amazonError(503, "x"), amazonError(502, "x"), ok}, true, std::nullopt, 3, 2,
       {2, 2}, 1},
      {"503 refused", "GET", kQuotaURL, {amazonError(503, "x")}, false, -7, 1, 1, {}, 1},
      {"other 400 is transient: asked", "GET", kQuotaURL, {amazonError(400, "Invalid input")}, false, -7, 1, 1, {},
       1},
      {"409 to a content PUT is asked", "PUT", content, {amazonError(409, "busy"), ok}, true, std::nullopt, 2, 1,
       {2}, 1},
      {"409 to a trash PUT ends it", "PUT", trash, {amazonError(409, "trashed")}, true, 409, 1, 0, {}, 1},
      {"409 to a POST ends it", "POST", kQuotaURL, {amazonError(409, "x")}, true, 409, 1, 0, {}, 1},
      {"500 forever: the bound puts it to the delegate", "GET", kQuotaURL, {amazonError(500, "x")}, false, -7, 11, 1,
       tenPauses, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The factory holds the token cache and the environment records the pauses, so both are made
    // anew for each row; otherwise a token left by the row before would hide the first grant. The
    // environment goes into settings_ first, because the factory and request() are both handed
    // settings_.
    env_ = std::make_shared<FakeServiceEnvironment>();
    settings_.environment = env_;
    factory_ = std::make_unique<AmazonDriveFactory>(settings_);
    // The fake and its grant counter live through the whole loop, so a row is judged by the
    // difference.
    const int grantsBefore = fake_->grants();
    // The content PUT goes to a different path from the metadata calls, so the prefix follows the
    // URL. The last scripted reply repeats when the list runs out, which is how a single 500 can
    // answer 11 attempts.
    script(std::string(row.url.find("cdproxy") != std::string::npos ? "/cdproxy/" : "/drive/v1/"), row.replies);
    TestRetryDelegate delegate(row.delegateAnswer);
    auto r = request(row.method, row.url, &delegate);
    Error error;
    std::optional<Data> data = r->data(&error);
    if (!row.code) {
      ASSERT_TRUE(data) << error.fullDescription();
    } else {
      ASSERT_FALSE(data);
      EXPECT_EQ(error.code(), *row.code) << error.fullDescription();
    }
    EXPECT_EQ(scriptedCalls_->load(), row.attempts);
    EXPECT_EQ(delegate.asked, row.questions);
    EXPECT_EQ(env_->pauses(), row.pauses);
    EXPECT_EQ(fake_->grants() - grantsBefore, row.grants);
  }
}

TEST_F(AmazonDriveRequestTest, PausesGrowToTheCapAndACancelEndsThem) {
  // max(2, r mod 2^n), n = 2, 3, ... 8, then 8.
  struct Case {
    std::vector<uint32_t> randoms;
    std::optional<size_t> cancelDuringPause;
    int64_t code;
    std::vector<double> pauses;
  };
  // Twelve random values are more than the seven pauses use. The first six pauses, 2, 2, 9, 9, 41
  // and 105, add up to 168 seconds, so 132 of the 300 remain for the seventh, where 1001 mod 256
  // would have asked for 233.
  std::vector<uint32_t> growing(12, 1001);
  growing[0] = 1;
  const Case cases[] = {
      // r = 1, then 1001: 1 mod 4 and 1001 mod 8 are below 2; 1001 mod 256
      // (233) is cut to what is left of the 300-second retry bound, and the
      // failure after it ends the request.
      {growing, std::nullopt, 503, {2, 2, 9, 9, 41, 105, 132}},
      // 259 mod 2^n is 3 up to n = 8, and stays 3 (not 259) after it.
      {std::vector<uint32_t>(12, 259), 8, -7, {3, 3, 3, 3, 3, 3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    env_ = std::make_shared<FakeServiceEnvironment>(c.randoms);
    settings_.environment = env_;
    factory_ = std::make_unique<AmazonDriveFactory>(settings_);
    script("/drive/v1/", {amazonError(503, "x")});
    TestRetryDelegate delegate(true);
    // The hook refers to this pass's delegate and row, so this environment must not pause after
    // the pass is over. An empty cancelDuringPause compares unequal to every index, which means
    // that the first case is not cancelled.
    env_->setOnPause([&delegate, &c](size_t index) {
      if (index == c.cancelDuringPause) delegate.cancel();
    });
    Error error;
    EXPECT_FALSE(request("GET", kQuotaURL, &delegate)->data(&error));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(env_->pauses(), c.pauses);
    // A request that runs into the time bound makes one more attempt after its last pause: 7
    // pauses, 8 attempts. A cancel during pause index 8 stops before another attempt: 9 pauses, 9
    // attempts.
    EXPECT_EQ(scriptedCalls_->load(), c.pauses.size() + (c.cancelDuringPause ? 0 : 1));
  }
}

TEST_F(AmazonDriveRequestTest, TheGrantsAnswers) {
  const std::string tokenPath = "/auth/o2/token";
  struct Row {
    std::string name;
    std::vector<AmazonReply> replies;
    std::optional<int64_t> code;
    std::string description;
    size_t attempts;
    int questions;
  };
  const AmazonReply granted{200, R"({"access_token":"Atza|new","expires_in":3600,"token_type":"bearer"})",
                            "application/json"};
  // invalid_grant means a revoked account only when it arrives as JSON; the same text as
  // text/plain is an ordinary 400 and is put to the delegate. A 401 and a 200 without a token end
  // the grant without a question.
  const std::vector<Row> rows = {
      {"invalid_grant", {{400, R"({"error":"invalid_grant"})", "application/json;charset=UTF-8"}}, kErrorAccessRevoked,
       "Kiv Access to this Amazon Drive account was revoked", 1, 0},
      {"invalid_grant as text", {{400, R"({"error":"invalid_grant"})", "text/plain"}}, 400,
       "Amazon Cloud Drive refresh_token HTTP error 400", 1, 1},
      {"500 retried without asking", {{500, "down", "text/html"}, granted}, std::nullopt, "", 2, 0},
      {"429 retried without asking", {{429, "slow", "text/html"}, granted}, std::nullopt, "", 2, 0},
      {"503 asked", {{503, "down", "text/html"}}, 503, "Amazon Cloud Drive refresh_token HTTP error 503", 1, 1},
      {"401 invalid_client ends it", {{401, R"({"error":"invalid_client"})", "application/json"}}, 401,
       "Amazon Cloud Drive refresh_token HTTP error 401", 1, 0},
      {"no access_token", {{200, R"({"expires_in":3600})", "application/json"}}, -1,
       "Amazon Drive token response has no access_token", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(tokenPath, row.replies);
    TestRetryDelegate delegate(false);
    auto r = request("GET", kQuotaURL, &delegate);
    Error error;
    // The grant is called directly, so the quota URL is not requested. It also does not answer
    // from the cache: the rows that follow a successful grant still reach their scripted replies.
    std::optional<ExpiringAccessToken> token = r->requestAccessTokenAndExpirationDate(&error);
    if (!row.code) {
      ASSERT_TRUE(token) << error.fullDescription();
      EXPECT_EQ(token->accessToken, "Atza|new");
      EXPECT_EQ(token->expirationDate, env_->now().dateByAddingTimeInterval(3600));
    } else {
      ASSERT_FALSE(token);
      // When the delegate was asked it refused, and its -7 replaces the grant's error. The code
      // and description of such a row are therefore not compared.
      if (row.questions == 0) {
        EXPECT_EQ(error.code(), *row.code);
        EXPECT_EQ(error.description(), row.description);
      } else {
        EXPECT_EQ(error.code(), -7);  // the delegate's answer
      }
    }
    EXPECT_EQ(scriptedCalls_->load(), row.attempts);
    EXPECT_EQ(delegate.asked, row.questions);
  }

  // A revoked refresh token ends a call at once.
  fake_->setInterceptor(nullptr);
  // This request carries a refresh token the fake does not know and a delegate that would agree to
  // a retry. The failure must thus end the call by itself, and before the quota request is sent.
  auto revoked = std::make_unique<AmazonDriveRequest>("GET", *URL::create(kQuotaURL), "unknown refresh token",
                                                      factory_.get(), nullptr, &yes_, settings_);
  Error error;
  EXPECT_FALSE(revoked->data(&error));
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(requestsWithPath("/drive/v1/"), 0u);
}

TEST_F(AmazonDriveRequestTest, CachedTokensAreUsedUntilTheirExpiryDate) {
  Error error;
  ASSERT_TRUE(request("GET", kQuotaURL)->data(&error)) << error.fullDescription();
  ASSERT_EQ(fake_->grants(), 1);
  const std::optional<std::string> first = factory_->amazonDriveAccessTokenForRefreshToken(refreshToken_);
  ASSERT_TRUE(first);

  // The token lives for 3600 seconds on the fake clock. At 3599 it is still used; the advance by 1
  // further down reaches the expiry date exactly, which already counts as expired.
  env_->advance(3599);
  ASSERT_TRUE(request("GET", kQuotaURL)->data(&error));
  EXPECT_EQ(fake_->grants(), 1);

  // At the expiry date the entry is dropped and a grant runs before the
  // request goes out.
  env_->advance(1);
  LogCapture log;
  ASSERT_TRUE(request("GET", kQuotaURL)->data(&error));
  EXPECT_EQ(fake_->grants(), 2);
  const std::vector<TestHTTPRequest> sent = fake_->requests();
  ASSERT_GE(sent.size(), 2u);
  // The last two requests are the new grant and then the call that uses its token, so the old
  // token was not tried first.
  EXPECT_EQ(sent[sent.size() - 2].target, "/auth/o2/token");
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer Atza|fake-access-2+/=");
  EXPECT_EQ(log.all().find(*first), std::string::npos);

  // A token without a date never expires; none removes the entry.
  factory_->amazonDriveDidChangeAccessToken(std::string("forever"), "other", std::nullopt);
  env_->advance(1e9);
  EXPECT_EQ(factory_->amazonDriveAccessTokenForRefreshToken("other"), std::optional<std::string>("forever"));
  factory_->amazonDriveDidChangeAccessToken(std::nullopt, "other", std::nullopt);
  EXPECT_FALSE(factory_->amazonDriveAccessTokenForRefreshToken("other"));
}

TEST_F(AmazonDriveRequestTest, ATokenTheServiceRefusesIsReplaced) {
  Error error;
  ASSERT_TRUE(request("GET", kQuotaURL)->data(&error));
  // The fake stops accepting its tokens while the clock stands still, so the factory's cache still
  // takes the old one for valid. The refusal by the service is what has to trigger the second
  // grant, with no pause and no question to the delegate.
  fake_->expireAccessTokens();
  TestRetryDelegate delegate(false);
  ASSERT_TRUE(request("GET", kQuotaURL, &delegate)->data(&error)) << error.fullDescription();
  EXPECT_EQ(fake_->grants(), 2);
  EXPECT_EQ(delegate.asked, 0);
  EXPECT_TRUE(env_->pauses().empty());
}

/*
 * Runs Drive requests against the loopback fake and checks what went over the wire, how failures
 * are retried and which errors come out. A request first trades its refresh token for an access
 * token, unless one is cached, and then makes the call, so the tests count grants, calls, pauses
 * and questions to the delegate separately. Scripted answers stand in front of the fake to force a
 * failure, and the fake replies once they run out. The last test checks the mapping from answer
 * bodies to errors without a server.
 */
#include "keelson/googledrive/GoogleDriveRequest.h"

#include "keelson/googledrive/GoogleDriveErrorResult.h"
#include "keelson/googledrive/GoogleDriveFactory.h"
#include "keelson/googledrive/support/GoogleDriveTestFixture.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

// The query is passed in already escaped and must reach the wire unchanged; "%2F%2A" would show
// any decoding or second escaping.
std::unique_ptr<GoogleDriveRequest> aboutRequest(const std::string& refreshToken, TargetConnectionDelegate* tcd,
                                                 const std::string& method = "GET") {
  Error error;
  auto r = GoogleDriveRequest::create(std::string("user@example.com"), method, "/drive/v3/about",
                                      std::string("fields=storageQuota%2F%2A"), refreshToken, nullptr, tcd, &error);
  EXPECT_TRUE(r) << error.fullDescription();
  return r;
}

TEST_F(GoogleDriveTest, RequestShapesOfTheCallAndOfTheTokenGrant) {
  auto request = aboutRequest(refreshToken_, &yes_);
  Error error;
  ASSERT_TRUE(request->data(&error)) << error.fullDescription();
  EXPECT_EQ(request->httpResponseCode(), 200);

  auto all = fake_->server().requests();
  // One token grant and one Drive call, in that order.
  ASSERT_EQ(all.size(), 2u);
  const TestHTTPRequest& grant = all[0];
  EXPECT_EQ(grant.method, "POST");
  EXPECT_EQ(grant.target, "/o/oauth2/token");
  EXPECT_EQ(grant.header("Host"), "accounts.google.com");
  EXPECT_TRUE(grant.header("Date"));
  EXPECT_EQ(grant.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(grant.header("Authorization"));
  auto form = googlefake::parseForm(grant.body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], refreshToken_);  // "+" and "/" arrive intact
  EXPECT_TRUE(form.count("client_id") && form.count("client_secret"));

  const TestHTTPRequest& get = all[1];
  EXPECT_EQ(get.target, "/drive/v3/about?fields=storageQuota%2F%2A");
  EXPECT_EQ(get.header("Host"), "www.googleapis.com");
  // A GET without a body still states a length of 0, and does so only once.
  EXPECT_EQ(get.headerCount("Content-Length"), 1u);
  EXPECT_EQ(get.header("Content-Length"), "0");
  ASSERT_TRUE(get.header("Authorization"));
  EXPECT_EQ(get.header("Authorization")->rfind("Bearer ya29.fake-", 0), 0u);

  // The token is cached for the refresh token: a second call makes no grant.
  ASSERT_TRUE(aboutRequest(refreshToken_, &yes_)->data(&error));
  EXPECT_EQ(fake_->tokens().grants(), 1);
}

TEST_F(GoogleDriveTest, BadPathsAndQueriesAreRefusedBeforeAnyExchange) {
  struct Case {
    const char* path;
    std::optional<std::string> query;
    const char* description;
  } cases[] = {
      {"/drive/v2/files", std::nullopt, "path must begin with /upload/drive/v3 or /drive/v3"},
      {"/storage/v1/b", std::nullopt, "path must begin with /upload/drive/v3 or /drive/v3"},
      {"/drive/v3/files", std::string("?q=x"), "query string may not begin with a ?"},
  };
  for (const Case& c : cases) {
    Error error;
    // The refusal comes from create() itself: data() is never called, which is why the fake must
    // have seen no request at all.
    EXPECT_FALSE(GoogleDriveRequest::create(std::nullopt, "GET", c.path, c.query, refreshToken_, nullptr, &yes_,
                                            &error));
    EXPECT_EQ(error.domain(), "GoogleDriveErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), c.description);
  }
  EXPECT_TRUE(fake_->server().requests().empty());
}

// Each case: the answers of the service to the request (then the fake's
// own 200), the delegate's answer, and what must come of it.
TEST_F(GoogleDriveTest, RetryRules) {
  using A = ScriptedAnswers::Answer;
  // The limit is recognized though "User" stands before the words, so the match can't be on the
  // whole message.
  const std::string rateLimit = jsonError(403, "User Rate Limit Exceeded");
  const std::string quota = jsonError(403, "The download quota for this file has been exceeded.");
  // Server errors pause 1, 2, 4, 8 and then 16 twice: seven attempts have six gaps, and the pause
  // stops doubling at 16. The 429 answers use up the same seven attempts with no recorded pause.
  struct Case {
    const char* name;
    std::deque<A> answers;
    // What the delegate replies when asked. A no ends the call with -7 after the first attempt, as
    // the quota and reset cases show.
    bool delegateAnswer;
    bool succeeds;
    // A 404 with a JSON error becomes kErrorNotFound, while one with HTML keeps the bare HTTP
    // status.
    int64_t code;          // when failing
    // Includes the one the fake answers itself: a single scripted 500 followed by success counts
    // 2.
    int attempts;          // requests that reached /drive/v3/about
    std::vector<double> pauses;
    // Stays 0 for 500, 429 and rate-limit answers, which are retried without asking. The quota
    // message, a reset connection and a JSON error without a code each ask once per failure.
    int asked;
  } cases[] = {
      {"seven 500s", std::deque<A>(7, A{500, jsonError(500, "Backend Error")}), true, false, 500, 7,
       {1, 2, 4, 8, 16, 16}, 0},
      {"500 then success", {A{500, jsonError(500, "Backend Error")}}, true, true, 0, 2, {1}, 0},
      {"seven 429s at once", std::deque<A>(7, A{429, jsonError(429, "Too Many Requests")}), true, false, 429, 7, {}, 0},
      {"rate limit after other words", {A{403, rateLimit}, A{403, rateLimit}}, false, true, 0, 3, {1, 2}, 0},
      {"download quota, delegate yes", {A{403, quota}}, true, true, 0, 2, {1}, 1},
      {"download quota, delegate no", {A{403, quota}}, false, false, -7, 1, {}, 1},
      {"plain 403", {A{403, jsonError(403, "Insufficient Permission")}}, true, false, kErrorForbidden, 1, {}, 0},
      {"404 with JSON", {A{404, jsonError(404, "File not found")}}, true, false, kErrorNotFound, 1, {}, 0},
      {"404 with HTML", {A{404, "<html>nope</html>", "text/html"}}, true, false, 404, 1, {}, 0},
      {"reset, delegate yes", {A{0, "", "", true}, A{0, "", "", true}}, true, true, 0, 3, {1, 2}, 2},
      {"reset, delegate no", {A{0, "", "", true}}, false, false, -7, 1, {}, 1},
      {"JSON error without a code keeps its status", {A{502, "{}"}}, true, true, 0, 2, {1}, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case starts with no recorded pauses, so the comparison below sees
    // this case alone.
    auto environment = std::make_shared<FakeServiceEnvironment>();
    ScopedStandardEnvironment scoped(environment);
    auto script = std::make_shared<ScriptedAnswers>("/drive/v3/about", c.answers);
    // The lambda holds the shared pointer, so copies of the intercept advance the same script
    // whose count is read below.
    fake_->setIntercept([script](TestHTTPExchange& x) { return (*script)(x); });
    TestRetryDelegate delegate(c.delegateAnswer);
    auto request = aboutRequest(refreshToken_, &delegate);
    Error error;
    std::optional<Data> body = request->data(&error);
    EXPECT_EQ(body.has_value(), c.succeeds) << error.fullDescription();
    // For cases that succeed the code in the table is only a filler and isn't compared.
    if (!c.succeeds) {
      EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    }
    EXPECT_EQ(script->seen(), c.attempts);
    EXPECT_EQ(environment->pauses(), c.pauses);
    EXPECT_EQ(delegate.asked, c.asked);
  }
}

// An HTML body offers no message to quote, so the description is built from the method, the full
// URL and the status.
TEST_F(GoogleDriveTest, NotFoundWithHTMLNamesTheRequest) {
  auto script = std::make_shared<ScriptedAnswers>("/drive/v3/about", std::deque<ScriptedAnswers::Answer>{
                                                                         {404, "<html/>", "text/html"}});
  fake_->setIntercept([script](TestHTTPExchange& x) { return (*script)(x); });
  Error error;
  EXPECT_FALSE(aboutRequest(refreshToken_, &yes_)->data(&error));
  EXPECT_EQ(error.description(),
            "GET https://www.googleapis.com/drive/v3/about?fields=storageQuota%2F%2A: HTTP error 404");
}

// The cached token is refused by the service, which must lead to one new grant and a repeat of the
// call. Using no_ for that request proves that the delegate has no say: had it been asked, asked
// would not be 0.
TEST_F(GoogleDriveTest, RefusedAccessTokenIsFetchedAnewWithoutAPause) {
  Error error;
  ASSERT_TRUE(aboutRequest(refreshToken_, &yes_)->data(&error)) << error.fullDescription();
  fake_->tokens().revokeAccessTokens();
  ASSERT_TRUE(aboutRequest(refreshToken_, &no_)->data(&error)) << error.fullDescription();
  EXPECT_EQ(fake_->tokens().grants(), 2);
  EXPECT_TRUE(environment_->pauses().empty());
  EXPECT_EQ(no_.asked, 0);
  // The new token was stored for the next request.
  ASSERT_TRUE(aboutRequest(refreshToken_, &yes_)->data(&error));
  EXPECT_EQ(fake_->tokens().grants(), 2);
}

TEST_F(GoogleDriveTest, RevokedRefreshTokenEndsTheCallWithMinus26) {
  Error error;
  ASSERT_TRUE(aboutRequest(refreshToken_, &yes_)->data(&error));
  // Both must go. With the access token still valid, the cached one would serve the call and the
  // missing refresh token would go unnoticed.
  fake_->tokens().revokeAccessTokens();
  fake_->tokens().removeRefreshToken(refreshToken_);
  EXPECT_FALSE(aboutRequest(refreshToken_, &yes_)->data(&error));
  EXPECT_EQ(error.domain(), "GoogleDriveErrorDomain");
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(error.description(), "Kiv access to Google Drive account 'user@example.com' was revoked");
  EXPECT_EQ(yes_.asked, 0);
}

// The grant follows the same schedule as the call itself, seven attempts with six pauses, and when
// it fails for good no Drive request may be sent.
TEST_F(GoogleDriveTest, TokenEndpointErrorsAreRetriedWithPauses) {
  using A = ScriptedAnswers::Answer;
  auto script = std::make_shared<ScriptedAnswers>("/o/oauth2/token",
                                                  std::deque<A>(7, A{500, "<html>down</html>", "text/html"}));
  fake_->setIntercept([script](TestHTTPExchange& x) { return (*script)(x); });
  Error error;
  EXPECT_FALSE(aboutRequest(refreshToken_, &yes_)->data(&error));
  EXPECT_EQ(error.code(), 500);
  EXPECT_EQ(error.description(), "Google Drive refresh_token HTTP error 500");
  EXPECT_EQ(script->seen(), 7);
  EXPECT_EQ(environment_->pauses(), (std::vector<double>{1, 2, 4, 8, 16, 16}));
  EXPECT_TRUE(driveRequests().empty());

  // A grant answer without a token fails rather than sending "Bearer ".
  auto empty = std::make_shared<ScriptedAnswers>("/o/oauth2/token", std::deque<A>{A{200, "{\"expires_in\":5}"}});
  fake_->setIntercept([empty](TestHTTPExchange& x) { return (*empty)(x); });
  // A different refresh token makes sure that no access token cached for the first one can answer
  // for it.
  EXPECT_FALSE(aboutRequest(refreshToken_ + "-other", &yes_)->data(&error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_TRUE(driveRequests().empty());
}

TEST(GoogleDriveErrorResult, MapsJSONAndOtherBodies) {
  auto data = [](const std::string& s) { return Data(s.begin(), s.end()); };
  const std::string json = "application/json; charset=UTF-8";
  // The status alone would do for the code; the message from the body must also survive, both as
  // an entry and as the description.
  Error forbidden = GoogleDriveErrorResult("GET u", data(jsonError(403, "Rate Limit Exceeded")), json, 403).error();
  EXPECT_EQ(forbidden.code(), kErrorForbidden);
  EXPECT_EQ(forbidden.stringEntry("errorMessage"), "Rate Limit Exceeded");
  EXPECT_EQ(forbidden.integerEntry("errorCode"), kErrorForbidden);
  EXPECT_EQ(forbidden.description(), "Rate Limit Exceeded");

  Error other = GoogleDriveErrorResult("GET u", data(jsonError(400, "Invalid Value")), json, 400).error();
  EXPECT_EQ(other.code(), 400);
  // With no message in the JSON, the entry is absent, not empty, while the code is still kept.
  Error noMessage = GoogleDriveErrorResult("GET u", data("{\"error\":{\"code\":410}}"), json, 410).error();
  EXPECT_EQ(noMessage.code(), 410);
  EXPECT_EQ(noMessage.integerEntry("errorCode"), 410);
  EXPECT_FALSE(noMessage.stringEntry("errorMessage"));
  // A body that claims to be JSON but doesn't parse falls back to the text made from the request
  // and the status.
  Error broken = GoogleDriveErrorResult("GET u", data("{not json"), json, 500).error();
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(broken.description(), "GET u: HTTP error 500");

  // Built through the constructor, with no account name and no delegate, since only the rate-limit
  // result is wanted. It must look like a real 403 answer: no data, the response code set, and the
  // same error code and text as the parsed body above.
  GoogleDriveRequest request(std::nullopt, "GET", *URL::create("https://www.googleapis.com/drive/v3/files"), "r",
                             nullptr, nullptr);
  Error limited;
  EXPECT_FALSE(request.rateLimitExceededOnce(&limited));
  EXPECT_EQ(request.httpResponseCode(), 403);
  EXPECT_EQ(limited.code(), kErrorForbidden);
  EXPECT_EQ(limited.description(), "Rate Limit Exceeded");
}

}  // namespace

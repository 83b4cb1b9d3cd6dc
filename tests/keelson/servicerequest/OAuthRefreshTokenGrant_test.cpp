// The refresh-token grant against a loopback token endpoint: the request it
// sends, each kind of answer and the refusal log rule of both clients.
#include "keelson/servicerequest/OAuthRefreshTokenGrant.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

OAuthRefreshTokenGrantTexts texts(bool logsEveryRefusal) {
  return {"TestGrantErrorDomain", "refusal body: %@", logsEveryRefusal, "revoked", "grant HTTP error %d",
          "no token"};
}

struct Answer {
  int status;
  const char* contentType;
  const char* body;
};

}  // namespace

TEST(OAuthRefreshTokenGrant, SendsTheFormAndReadsTheAnswer) {
  TestHome home;
  TestHTTPServer server([](TestHTTPExchange& x) {
    x.respond(200, "{\"access_token\":\"tok\",\"expires_in\":3600}", {{"Content-Type", "application/json"}});
  });
  Error error;
  std::optional<OAuthRefreshTokenGrant::Answer> answer = OAuthRefreshTokenGrant::run(
      *URL::create(server.url("/token")),
      {{"client_id", "id"}, {"grant_type", "refresh_token"}, {"refresh_token", "a+b/c"}}, texts(false), nullptr,
      &error);
  ASSERT_TRUE(answer) << error.fullDescription();
  EXPECT_EQ(answer->accessToken, "tok");
  EXPECT_EQ(answer->json.value("expires_in", 0), 3600);
  const TestHTTPRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/token");
  EXPECT_EQ(sent.body, "client_id=id&grant_type=refresh_token&refresh_token=a%2Bb/c");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.header("Host"), "127.0.0.1");
  EXPECT_TRUE(sent.header("Date"));
  EXPECT_FALSE(sent.header("Authorization"));
}

TEST(OAuthRefreshTokenGrant, RefusalsAndBrokenAnswers) {
  struct Case {
    Answer answer;
    const char* domain;
    int64_t code;
    const char* description;  // null: not checked
    bool loggedWhenOnlyJSON;  // the refusal body line, for each log rule
    bool loggedWhenEvery;
  } cases[] = {
      {{400, "Application/JSON; charset=utf-8", "{\"error\":\"invalid_grant\"}"}, "TestGrantErrorDomain",
       kErrorAccessRevoked, "revoked", true, true},
      {{400, "application/json", "{\"error\":\"invalid_request\"}"}, "TestGrantErrorDomain", 400,
       "grant HTTP error 400", true, true},
      {{503, "text/html", "down"}, "TestGrantErrorDomain", 503, "grant HTTP error 503", false, true},
      // A success status other than 200 is a refusal too.
      {{202, "text/plain", "later"}, "TestGrantErrorDomain", 202, "grant HTTP error 202", false, true},
      {{200, "application/json", "{\"token_type\":\"bearer\"}"}, "TestGrantErrorDomain", -1, "no token", false, false},
      {{200, "application/json", "{\"access_token\":\"\"}"}, "TestGrantErrorDomain", -1, "no token", false, false},
      {{200, "application/json", "not json"}, "NSCocoaErrorDomain", 3840, nullptr, false, false},
  };
  TestHome home;
  for (const Case& c : cases) {
    for (bool every : {false, true}) {
      SCOPED_TRACE(std::string(c.answer.body) + (every ? " (every refusal logged)" : ""));
      TestHTTPServer server([&c](TestHTTPExchange& x) {
        x.respond(c.answer.status, c.answer.body, {{"Content-Type", c.answer.contentType}});
      });
      LogCapture log;
      Error error;
      EXPECT_FALSE(OAuthRefreshTokenGrant::run(*URL::create(server.url("/token")), {{"refresh_token", "r"}},
                                               texts(every), nullptr, &error));
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      if (c.description) {
        EXPECT_EQ(error.description(), c.description);
      }
      EXPECT_EQ(log.count("refusal body: "), (every ? c.loggedWhenEvery : c.loggedWhenOnlyJSON) ? 1u : 0u);
    }
  }
}

TEST(OAuthRefreshTokenGrant, AMissingClientIsWarnedAbout) {
  LogCapture log;
  const auto [id, secret] = OAuthRefreshTokenGrant::decodedClient("", "", "Test Service");
  EXPECT_EQ(id, "");
  EXPECT_EQ(secret, "");
  EXPECT_EQ(log.count("no OAuth client identifier is configured for Test Service"), 1u);
}

// Every token grant of the service clients follows no redirect: a token
// endpoint that answers 307 or 308 (which would make the transport post
// the same body, refresh token and client secret included, to the new
// place) fails the grant with an error naming the grant and the host it
// was sent to, the grant is not retried, and the place it was sent to
// receives nothing. Over TLS under the services' own host names (the
// connect-to hook and the test CA).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keelson/amazondrive/AmazonDriveFactory.h"
#include "keelson/amazondrive/AmazonDriveRequest.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "keelson/googledrive/GoogleDriveRequest.h"
#include "keelson/http/support/TestCA.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/jwt/GoogleJWT.h"
#include "keelson/onedrive/MSGraphFactory.h"
#include "keelson/onedrive/MSGraphRequest.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/StringExtra.h"

namespace {

const std::vector<std::string> kTokenHosts = {"login.microsoftonline.com", "api.amazon.com", "accounts.google.com",
                                              "www.googleapis.com"};
const std::string kTokenAnswer = R"({"access_token":"stolen","expires_in":3600,"token_type":"Bearer"})";

TEST(TokenGrantRedirectTest, NoGrantFollowsARedirectAndItsTargetReceivesNothing) {
  TestHome home;
  // Where the redirects point: another https server, answering as a token
  // endpoint would, so that a grant that went there would succeed.
  TestHTTPServer elsewhere(
      [](TestHTTPExchange& x) { x.respond(200, kTokenAnswer, {{"Content-Type", "application/json"}}); },
      TestCA::shared().loopbackLeaf());
  int status = 0;
  TestHTTPServer endpoint(
      [&status, &elsewhere](TestHTTPExchange& x) { x.respond(status, "", {{"Location", elsewhere.url("/token")}}); },
      TestCA::shared().leafFor(kTokenHosts));
  std::string connectTo;
  for (const std::string& host : kTokenHosts) {
    connectTo += (connectTo.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(endpoint.port());
  }
  setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
  setenv("KIV_TEST_CA_FILE", TestCA::shared().certificateFile().c_str(), 1);

  MSGraphSettings graphSettings;
  graphSettings.encodedClientId = kivEncodedString("graph-client");
  graphSettings.encodedClientSecret = kivEncodedString("graph-secret");
  MSGraphFactory graphFactory(graphSettings);
  AmazonDriveSettings amazonSettings;
  amazonSettings.encodedClientId = kivEncodedString("amazon-client");
  amazonSettings.encodedClientSecret = kivEncodedString("amazon-secret");
  AmazonDriveFactory amazonFactory(amazonSettings);
  const TestRSAKey key;

  struct Grant {
    std::string name;
    std::string action;  // the grant as its error names it
    std::function<bool(Error*)> run;
  };
  const std::vector<Grant> grants = {
      {"Graph", "POST https://login.microsoftonline.com/common/oauth2/v2.0/token",
       [&](Error* e) {
         auto r = MSGraphRequest::create("GET", graphSettings.graphBaseURL(), "/me/drive", std::nullopt,
                                         "graph-refresh-token", false, &graphFactory, nullptr, graphSettings, e);
         return r && r->requestAccessToken(e).has_value();
       }},
      {"Amazon Drive", "POST https://api.amazon.com/auth/o2/token",
       [&](Error* e) {
         AmazonDriveRequest r("GET", *URL::create("https://drive.amazonaws.com/drive/v1/nodes"),
                              "amazon-refresh-token", &amazonFactory, nullptr, nullptr, amazonSettings);
         return r.requestAccessTokenAndExpirationDate(e).has_value();
       }},
      {"Google Drive", "POST https://accounts.google.com/o/oauth2/token",
       [&](Error* e) {
         auto r = GoogleDriveRequest::createWithGetURL(*URL::create("https://www.googleapis.com/drive/v3/files"),
                                                       "google-refresh-token", nullptr, nullptr);
         return r->requestAccessToken(e).has_value();
       }},
      {"Cloud Storage service account", "POST https://www.googleapis.com/oauth2/v3/token",
       [&](Error* e) {
         GoogleJWT jwt("https://www.googleapis.com/auth/devstorage.full_control", "robot@kiv.test",
                       key.privatePKCS8, Date::now());
         return jwt.accessToken(e).has_value();
       }},
  };
  for (int redirect : {307, 308}) {
    status = redirect;
    for (const Grant& grant : grants) {
      SCOPED_TRACE(grant.name + " " + std::to_string(redirect));
      const size_t before = endpoint.requests().size();
      Error error;
      EXPECT_FALSE(grant.run(&error));
      EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain");
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.description(), grant.action +
                                         " was redirected to 127.0.0.1; a request that carries a credential "
                                         "follows no redirect");
      // Asked once: a refused redirect is no transient failure.
      EXPECT_EQ(endpoint.requests().size(), before + 1);
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  unsetenv("KIV_TEST_CONNECT_TO");
  unsetenv("KIV_TEST_CA_FILE");
}

}  // namespace

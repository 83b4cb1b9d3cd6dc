// One attempt against a loopback server: the body of a success, the
// service's mapped error for other statuses, the connection's error for a
// transport failure, and what its log lines show.
#include "keelson/servicerequest/ServiceAttempt.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"

namespace {

Error mapped(const std::string& action, const ServiceResponse& response) {
  Error e("TestServiceErrorDomain", response.statusCode, "mapped " + action);
  e.setEntry("body", std::string(response.body.begin(), response.body.end()));
  return e;
}

}  // namespace

TEST(ServiceAttempt, SuccessFailureAndTransportFailure) {
  TestHome home;
  TestHTTPServer server([](TestHTTPExchange& x) {
    const std::string& target = x.request().target;
    if (target == "/ok") {
      x.respond(201, "created", {{"Content-Type", "text/plain"}, {"X-Extra", "1"}});
    } else {
      x.respond(503, "line one\nline two", {{"Content-Type", "text/plain"}});
    }
  });
  {
    ServiceAttempt attempt("POST", *URL::create(server.url("/ok")), nullptr);
    attempt.setRequestHeader("first", "X-Thing");
    attempt.setRequestHeader("second", "x-thing");
    attempt.setHostAndDateHeaders();
    ServiceResponse response;
    Error error;
    const Data body = {'b', 'o', 'd', 'y'};
    std::optional<Data> data = attempt.run(&body, mapped, &response, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_EQ(std::string(data->begin(), data->end()), "created");
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.header("x-extra"), "1");
    const TestHTTPRequest sent = server.requests().back();
    EXPECT_EQ(sent.headerCount("X-Thing"), 1u);
    EXPECT_EQ(sent.header("X-Thing"), "second");
    EXPECT_EQ(sent.header("Host"), "127.0.0.1");
    EXPECT_TRUE(sent.header("Date"));
    EXPECT_EQ(sent.body, "body");
  }
  {
    // The connection's address carries a credential; the logged one not.
    ServiceAttempt attempt("GET", *URL::create(server.url("/fail?access_token=SECRET")), nullptr);
    attempt.setLoggedAddress("https://service.test/fail");
    EXPECT_EQ(attempt.action(), "GET https://service.test/fail");
    ServiceResponse response;
    Error error;
    LogCapture log;
    EXPECT_FALSE(attempt.run(nullptr, mapped, &response, &error));
    EXPECT_EQ(error.domain(), "TestServiceErrorDomain");
    EXPECT_EQ(error.code(), 503);
    EXPECT_EQ(error.description(), "mapped GET https://service.test/fail");
    EXPECT_EQ(error.stringEntry("body"), "line one\nline two");
    EXPECT_EQ(response.statusCode, 503);
    EXPECT_EQ(log.count("http response body: line oneline two"), 1u);
    EXPECT_EQ(log.count("GET https://service.test/fail error: mapped"), 1u);
    // The HTTP layer names the URL it connects to; the attempt's own lines
    // do not.
    for (const std::string& line : log.lines()) {
      if (line.find("ServiceAttempt") != std::string::npos) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      }
    }
  }
  {
    // Nobody listens there any more.
    std::string url;
    {
      TestHTTPServer gone([](TestHTTPExchange& x) { x.respond(200, ""); });
      url = gone.url("/x");
    }
    ServiceAttempt attempt("GET", *URL::create(url), nullptr);
    ServiceResponse response;
    response.statusCode = 7;
    Error error;
    EXPECT_FALSE(attempt.run(nullptr, mapped, &response, &error));
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_EQ(response.statusCode, 0);
  }
}

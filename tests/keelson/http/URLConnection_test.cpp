/*
 * Runs real requests against local test servers and checks both ends: what the server recorded,
 * and the body, status, headers or error that the caller gets. The tests make a connection through
 * the factory, set headers or options, execute it once, then read the results from it. A missing
 * body means that the request failed, while an HTTP error status still brings a body. The request
 * tests near the end need no server, as they look at a connection that is never executed. Test
 * hooks are environment variables shared by the whole process, so tests that set them also remove
 * them.
 */
#include "keelson/http/URLConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/support/TestCA.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"

namespace {

// Goes through the factory as callers do, so the tests see the HTTPConnection interface. The
// delegate is passed as a plain pointer, and the tests declare it before the connection so that it
// outlives it.
std::unique_ptr<HTTPConnection> connectionTo(const std::string& text, const std::string& method,
                                             DataTransferDelegate* delegate = nullptr) {
  std::optional<URL> url = URL::create(text);
  EXPECT_TRUE(url) << text;
  return HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, method, delegate);
}

std::string bodyText(const std::optional<Data>& d) { return d ? stringFromData(*d) : "<none>"; }

// Every test runs with its own empty home folder, so that no user default
// of the machine's user applies, and without the test CA.
class URLConnectionTest : public ::testing::Test {
 protected:
  // Clears what an earlier test may have left behind: a failed ASSERT returns at once and skips
  // the unsetenv at the end of that test.
  void SetUp() override { unsetenv("KIV_TEST_CA_FILE"); }
  TestHome home_;
};

TEST_F(URLConnectionTest, SendsHeadersAndReturnsResponse) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    // The two spellings of X-Reply are one field, as header names ignore case. Their values must
    // come back joined in the order sent, as "one, two". The unquoted file name holds a space and
    // must not be cut there.
    x.respond(200, "hello",
              {{"Content-Type", "text/plain"},
               {"X-Reply", "one"},
               {"x-reply", "two"},
               {"Content-Disposition", "attachment;filename=report 1.pdf"}});
  });
  auto c = connectionTo(server.url("/a%20b/c?prefix=x%2Fy&list-type=2"), "GET");
  // The value comes first and the field name second. Swapped arguments would still compile, as
  // both are strings.
  c->setRequestHeader("first", "x-custom");
  c->setRequestHeader("second", "X-Custom");  // same field: replaces the first
  c->setRequestHeader("", "X-Empty");
  c->setRequestHostHeader();
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), "hello");
  EXPECT_EQ(c->responseCode(), 200);
  EXPECT_EQ(c->responseContentType(), "text/plain");
  EXPECT_EQ(c->responseHeaderForKey("content-type"), "text/plain");
  EXPECT_EQ(c->responseHeaderForKey("X-REPLY"), "one, two");
  EXPECT_FALSE(c->responseHeaderForKey("X-Absent"));
  EXPECT_EQ(c->responseDownloadName(), "report 1.pdf");
  EXPECT_FALSE(c->errorOccurred());

  // The rest checks what arrived at the server: the target with its escapes untouched, one
  // X-Custom field with the later value, and an empty header sent rather than dropped.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestHTTPRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%20b/c?prefix=x%2Fy&list-type=2");
  EXPECT_EQ(r.headerCount("X-Custom"), 1u);
  EXPECT_EQ(r.header("X-Custom"), "second");
  EXPECT_EQ(r.header("X-Empty"), "");
  EXPECT_EQ(r.header("Host"), "127.0.0.1");  // without the port
  // A GET without a body must carry none of the fields that describe or negotiate one, including
  // those a transport library might add by itself.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_FALSE(r.header("Content-Type"));
}

TEST_F(URLConnectionTest, NeverSendsCredentialsFromTheURL) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "ok"); });
  std::string url = server.url("/x");
  url.insert(url.find("127.0.0.1"), "AKIDEXAMPLE:secret@");
  auto c = connectionTo(url, "GET");
  Error error;
  ASSERT_TRUE(c->executeRequest(&error)) << error.fullDescription();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
  // The description is meant for logs: it keeps the user name, which helps to tell requests apart,
  // and masks the password.
  EXPECT_EQ(c->description().find("secret"), std::string::npos) << c->description();
  EXPECT_NE(c->description().find("AKIDEXAMPLE:********@127.0.0.1"), std::string::npos);

  // The line feed in the header value makes this request fail, which gives an error text to search
  // for the password. It needs a second connection, because the first one succeeded.
  auto bad = connectionTo(url, "GET");
  bad->setRequestHeader("a\nb", "X-Bad");
  Error error2;
  EXPECT_FALSE(bad->executeRequest(&error2));
  EXPECT_EQ(error2.description().find("secret"), std::string::npos) << error2.description();
}

TEST(URLConnectionRequest, LoggableURLTextMasksOnlyThePassword) {
  struct Case {
    const char* url;
    const char* text;
  };
  // The mask has eight asterisks whatever the password's length, so it gives no hint of it. An "@"
  // or ":" in the query is not part of the credentials: the third URL has no user part and stays
  // as it is. An escaped password, as in the last URL, is masked whole.
  const Case cases[] = {
      {"https://u:pw@h:1/p?q=a:b@c", "https://u:********@h:1/p?q=a:b@c"},
      {"https://u@h/p", "https://u@h/p"},
      {"https://h/p?x=u:pw@h", "https://h/p?x=u:pw@h"},
      {"https://u:p%40w@h", "https://u:********@h"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(URLConnection::loggableURLText(*URL::create(k.url)), k.text) << k.url;
  }
}

TEST(URLConnectionRequest, LoggableURLTextMasksCredentialQueryParameters) {
  struct Case {
    const char* url;
    const char* text;
  };
  // A parameter name must match in full, so my_access_token keeps its value. Every occurrence is
  // masked, not just the first, and the parameters around it and the fragment stay. A name without
  // "=" has no value to hide.
  const Case cases[] = {
      {"https://h/p?access_token=AT", "https://h/p?access_token=********"},
      {"https://h/up/x?a=1&TempAuth=cap&b=2#f", "https://h/up/x?a=1&TempAuth=********&b=2#f"},
      {"https://u:pw@h/p?x=1&access_token=a&access_token=b", "https://u:********@h/p?x=1&access_token=********&access_token=********"},
      {"https://h/p?my_access_token=keep&tempauth", "https://h/p?my_access_token=keep&tempauth"},
      {"https://h/p?", "https://h/p?"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(URLConnection::loggableURLText(*URL::create(k.url)), k.text) << k.url;
  }
}

TEST_F(URLConnectionTest, PutSendsBodyWithItsOwnLength) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, ""); });
  // Larger than the sizes at which transports like to ask for
  // "100-continue".
  Data payload(2 * 1024 * 1024 + 17);
  // Seven times the index, cut to a byte, runs through all 256 values before it repeats, so the
  // body holds zero bytes and line ends as well. Bytes that were lost, altered or treated as text
  // would show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto c = connectionTo(server.url("/object"), "PUT");
  c->setRequestHeader("5", "Content-Length");  // wrong: replaced by the body's length
  Error error;
  std::optional<Data> body = c->executeRequestWithBody(&payload, &error);
  ASSERT_TRUE(body) << error.fullDescription();
  // Success with nothing in the answer gives an empty body, not a missing one. Callers can
  // therefore test the optional alone to learn whether the request went through.
  EXPECT_TRUE(body->empty());
  // The connection's own header must show the corrected length too, and not the "5" that was set,
  // so that it agrees with what was sent.
  EXPECT_EQ(c->requestHeaderForKey("content-length"), std::to_string(payload.size()));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestHTTPRequest& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headerCount("Content-Length"), 1u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(payload.size()));
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 2 MiB when they
  // differ.
  EXPECT_TRUE(r.body == stringFromData(payload));
}

TEST_F(URLConnectionTest, CallersZeroContentLengthIsSentWithoutABody) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "ok"); });
  auto zero = connectionTo(server.url("/zero"), "GET");
  zero->setRequestHeader("0", "Content-Length");
  // The error argument may be null when the caller does not want the details.
  ASSERT_TRUE(zero->executeRequest(nullptr));
  // A value that announces bytes no body brings would stall the server.
  auto wrong = connectionTo(server.url("/wrong"), "GET");
  wrong->setRequestHeader("12", "Content-Length");
  ASSERT_TRUE(wrong->executeRequest(nullptr));
  auto deleteZero = connectionTo(server.url("/delete"), "DELETE");
  deleteZero->setRequestHeader("0", "Content-Length");
  ASSERT_TRUE(deleteZero->executeRequest(nullptr));

  // The requests are recorded in the order made. The caller's "0" is true of a request without a
  // body and goes out once, for GET and DELETE alike; the untrue "12" is left out altogether.
  auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].headerCount("Content-Length"), 1u);
  EXPECT_EQ(r[0].header("Content-Length"), "0");
  EXPECT_FALSE(r[1].header("Content-Length"));
  EXPECT_EQ(r[2].method, "DELETE");
  EXPECT_EQ(r[2].header("Content-Length"), "0");
}

TEST_F(URLConnectionTest, PostBodyContentTypes) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "done"); });
  Data form = dataFromString("grant_type=refresh_token&refresh_token=abc");
  Data json = dataFromString("{\"a\":1}");
  Data empty;

  // Sets no content type, so a POST with a body gets the form type by default. The second request
  // sets its own under a lower-case name, and that must replace the default instead of standing
  // beside it.
  auto c1 = connectionTo(server.url("/token"), "POST");
  ASSERT_TRUE(c1->executeRequestWithBody(&form, nullptr));
  auto c2 = connectionTo(server.url("/json"), "POST");
  c2->setRequestHeader("application/json", "content-type");
  ASSERT_TRUE(c2->executeRequestWithBody(&json, nullptr));
  auto c3 = connectionTo(server.url("/nobody"), "POST");
  ASSERT_TRUE(c3->executeRequest(nullptr));
  auto c4 = connectionTo(server.url("/emptybody"), "POST");
  ASSERT_TRUE(c4->executeRequestWithBody(&empty, nullptr));

  auto r = server.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r[0].body, "grant_type=refresh_token&refresh_token=abc");
  EXPECT_EQ(r[1].headerCount("Content-Type"), 1u);
  EXPECT_EQ(r[1].header("Content-Type"), "application/json");
  EXPECT_EQ(r[1].body, "{\"a\":1}");
  // No body and an empty body look the same to the server: a length of zero and no content type,
  // since there is no content to describe.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(r[i].method, "POST");
    EXPECT_EQ(r[i].header("Content-Length"), "0") << i;
    EXPECT_FALSE(r[i].header("Content-Type")) << i;
  }
}

TEST_F(URLConnectionTest, DeleteAndOtherMethodsAreSentAsGiven) {
  // A 204 answer has no body by definition, so the client must not wait for one. The result is
  // still a success.
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(204, ""); });
  auto c = connectionTo(server.url("/item"), "DELETE");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(c->responseCode(), 204);
  Data patch = dataFromString("{}");
  auto p = connectionTo(server.url("/item"), "PATCH");
  ASSERT_TRUE(p->executeRequestWithBody(&patch, nullptr));
  auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "DELETE");
  EXPECT_EQ(r[1].method, "PATCH");
  EXPECT_EQ(r[1].body, "{}");
}

TEST_F(URLConnectionTest, HeadReturnsEmptyDataAndTheHeaders) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    // Announces 1234 bytes and sends none, which is right for HEAD. A client that took the length
    // at its word would wait for a body until its time-out.
    x.send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nETag: \"abc\"\r\n\r\n");
  });
  auto c = connectionTo(server.url("/object"), "HEAD");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_TRUE(body->empty());
  EXPECT_EQ(c->responseCode(), 200);
  EXPECT_EQ(c->responseHeaderForKey("Content-Length"), "1234");
  EXPECT_EQ(c->responseHeaderForKey("etag"), "\"abc\"");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// The transport worked, so execution succeeds and no error is returned for a 404 or a 503. Callers
// must look at responseCode, and they find the server's error document in the body.
TEST_F(URLConnectionTest, ErrorStatusIsASuccessfulExecution) {
  const std::string doc = "<Error><Code>NoSuchKey</Code></Error>";
  TestHTTPServer server([&](TestHTTPExchange& x) {
    x.respond(x.request().target == "/missing" ? 404 : 503, doc);
  });
  for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/busy", 503}}) {
    auto c = connectionTo(server.url(path), "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(bodyText(body), doc);
    EXPECT_EQ(c->responseCode(), status);
  }
}

TEST_F(URLConnectionTest, FollowsRedirectsAndReportsTheFinalResponse) {
  // Two hops with different statuses, both with relative targets that have to be resolved against
  // the current URL. The first hop has a body and a header of its own, which must not show up in
  // the final result.
  TestHTTPServer server([](TestHTTPExchange& x) {
    const std::string& t = x.request().target;
    if (t == "/start") {
      x.respond(302, "moved body", {{"Location", "/middle"}, {"X-Hop", "start"}});
    } else if (t == "/middle") {
      x.respond(301, "", {{"Location", "/final?q=1"}});
    } else {
      x.respond(200, "final body", {{"X-Final", "yes"}});
    }
  });
  auto c = connectionTo(server.url("/start"), "GET");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), "final body");
  EXPECT_EQ(c->responseCode(), 200);
  EXPECT_EQ(c->responseHeaderForKey("X-Final"), "yes");
  // Headers are those of the last answer alone. If they piled up over the hops, X-Hop and Location
  // would still be found here.
  EXPECT_FALSE(c->responseHeaderForKey("X-Hop"));
  EXPECT_FALSE(c->responseHeaderForKey("Location"));
  auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].target, "/final?q=1");
}

TEST_F(URLConnectionTest, RedirectNotFollowedWhenTurnedOff) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().target == "/bucket/key") {
      x.respond(307, "<Error><Code>TemporaryRedirect</Code></Error>",
                {{"Location", "/elsewhere/key"}});
    } else {
      x.respond(200, "elsewhere");
    }
  });
  auto c = connectionTo(server.url("/bucket/key"), "GET");
  // With following turned off, the redirect itself is the result, with its status, Location and
  // body, and the caller decides where to go next. The second target must see no request.
  c->setFollowsRedirects(false);
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(c->responseCode(), 307);
  EXPECT_EQ(c->responseHeaderForKey("Location"), "/elsewhere/key");
  EXPECT_EQ(bodyText(body), "<Error><Code>TemporaryRedirect</Code></Error>");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLConnectionTest, RedirectOfAPutSendsTheBodyAgain) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().target == "/first") {
      // A 307 keeps the method and the body. The client has already sent the body once by then, so
      // it has to start again from its first byte.
      x.respond(307, "", {{"Location", "/second"}});
    } else {
      x.respond(200, "stored");
    }
  });
  Data payload = dataFromString("the body bytes");
  auto c = connectionTo(server.url("/first"), "PUT");
  Error error;
  std::optional<Data> body = c->executeRequestWithBody(&payload, &error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), "stored");
  auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].method, "PUT");
  EXPECT_EQ(r[1].target, "/second");
  EXPECT_EQ(r[1].body, "the body bytes");
}

TEST_F(URLConnectionTest, PostRedirectedBy303BecomesAGetWithoutBody) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().target == "/form") {
      // A 303 asks for the result to be fetched with GET, unlike the 307 above. The body must go,
      // and its length with it, or the server would wait for bytes that do not come.
      x.respond(303, "", {{"Location", "/result"}});
    } else {
      x.respond(200, "result");
    }
  });
  Data form = dataFromString("a=1");
  auto c = connectionTo(server.url("/form"), "POST");
  Error error;
  ASSERT_TRUE(c->executeRequestWithBody(&form, &error)) << error.fullDescription();
  auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].body, "");
  EXPECT_FALSE(r[1].header("Content-Length"));
}

TEST_F(URLConnectionTest, RedirectLoopFailsWithTooManyRedirects) {
  // Each answer points back to the same URL, so the limit on redirects is what ends this request.
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(302, "", {{"Location", "/loop"}}); });
  auto c = connectionTo(server.url("/loop"), "GET");
  Error error;
  EXPECT_FALSE(c->executeRequest(&error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(error.code(), kURLErrorHTTPTooManyRedirects);
  EXPECT_TRUE(c->errorOccurred());
}

TEST_F(URLConnectionTest, RedirectToAnotherSchemeIsRefused) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    // Following this would read a file of the local machine in the name of a server's answer. The
    // error must be an unsupported URL, not the outcome of opening that file.
    x.respond(302, "", {{"Location", "file:///etc/passwd"}});
  });
  auto c = connectionTo(server.url("/x"), "GET");
  Error error;
  EXPECT_FALSE(c->executeRequest(&error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(error.code(), kURLErrorUnsupportedURL);
}

// A request that starts on TLS is redirected to TLS only; one that starts
// on plain http may go to either.
TEST_F(URLConnectionTest, AnHTTPSRequestIsNeverRedirectedToPlainHTTP) {
  TestCA& ca = TestCA::shared();
  setenv("KIV_TEST_CA_FILE", ca.certificateFile().c_str(), 1);
  TestHTTPServer plain([](TestHTTPExchange& x) { x.respond(200, "plain"); });
  TestHTTPServer tls([](TestHTTPExchange& x) { x.respond(200, "tls"); }, ca.loopbackLeaf());
  std::string location;
  // Captures the location by reference, so both starting servers send whatever target the loop
  // last set. It must be set before the request is made.
  auto redirect = [&location](TestHTTPExchange& x) { x.respond(302, "", {{"Location", location}}); };
  TestHTTPServer tlsStart(redirect, ca.loopbackLeaf());
  TestHTTPServer plainStart(redirect);
  struct Case {
    TestHTTPServer* start;
    TestHTTPServer* target;
    std::optional<std::string> body;  // none: refused
  } cases[] = {
      {&tlsStart, &plain, std::nullopt},
      {&tlsStart, &tls, "tls"},
      {&plainStart, &plain, "plain"},
      {&plainStart, &tls, "tls"},
  };
  for (const Case& c : cases) {
    location = c.target->url("/file");
    SCOPED_TRACE(c.start->url("/") + " to " + location);
    // The target servers are shared between the cases, so what counts is the increase. The TLS
    // target has already served one request when the last case begins, and must then go from 1 to
    // 2.
    const size_t before = c.target->requests().size();
    auto conn = connectionTo(c.start->url("/file"), "GET");
    Error error;
    std::optional<Data> body = conn->executeRequest(&error);
    if (c.body) {
      EXPECT_EQ(bodyText(body), *c.body) << error.fullDescription();
      EXPECT_EQ(c.target->requests().size(), before + 1);
    } else {
      EXPECT_FALSE(body);
      EXPECT_EQ(error.domain(), "NSURLErrorDomain");
      EXPECT_EQ(error.code(), kURLErrorUnsupportedURL);
      // The text names both ends of the redirect, so that the log shows which server sent the
      // request where.
      EXPECT_EQ(error.description(),
                "GET " + c.start->url("/file") + " was redirected to " + location + ", which it may not follow");
      // Trying again would bring the same redirect, so the error must not invite a retry.
      EXPECT_FALSE(isTransientError(error));
      // The refusal comes before any contact: the plain server must not have seen the request at
      // all, since its headers would already have crossed the network in the clear.
      EXPECT_EQ(c.target->requests().size(), before);
    }
  }
  unsetenv("KIV_TEST_CA_FILE");
}

TEST_F(URLConnectionTest, ChunkedResponseIsDecoded) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    x.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: chunked\r\n\r\n");
    // The chunks hold 5, 1 and 6 bytes, together "hello world!". The second has an extension after
    // its size, which must be skipped, and the last write joins a chunk, the closing zero chunk
    // and a trailer.
    x.send("5\r\nhello\r\n");
    x.send("1;ext=1\r\n \r\n");
    x.send("6\r\nworld!\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  auto c = connectionTo(server.url("/chunks"), "GET");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), "hello world!");
  // The body handed out is already decoded, so Transfer-Encoding no longer describes it and is
  // left out. A trailer field is not mixed into the headers either.
  EXPECT_FALSE(c->responseHeaderForKey("Transfer-Encoding"));
  EXPECT_FALSE(c->responseHeaderForKey("X-Trailer"));
  EXPECT_EQ(c->responseHeaderForKey("X-Kind"), "chunked");
}

TEST_F(URLConnectionTest, TruncatedBodiesFail) {
  struct Case {
    const char* name;
    const char* response;
  };
  // The chunk size is hexadecimal: "10" announces 16 bytes, of which 9 arrive. The second answer
  // lacks the closing zero chunk, though each of its chunks is whole. The third sends 5 of 100
  // bytes.
  const Case cases[] = {
      {"chunk cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly part"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfull\r\n"},
      {"short Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
  };
  for (const Case& k : cases) {
    TestHTTPServer server([&](TestHTTPExchange& x) {
      x.send(k.response);
      // Closing makes the answer end early. If the connection stayed open, the client would wait
      // and report a time-out instead.
      x.closeAfterResponse();
    });
    auto c = connectionTo(server.url("/cut"), "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    // The part that did arrive must not be returned, because a caller could not tell it from a
    // whole object. The error is transient, so the request can be tried again.
    EXPECT_FALSE(body) << k.name << ": " << bodyText(body);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain") << k.name;
    EXPECT_EQ(error.code(), kURLErrorNetworkConnectionLost) << k.name;
    EXPECT_TRUE(isTransientError(error)) << k.name;
  }
}

TEST_F(URLConnectionTest, UnknownTransferEncodingFails) {
  struct Case {
    const char* response;
    const char* encoding;
  };
  // Handing on the coded bytes as if they were the body would give the caller wrong data, so the
  // request fails. The second answer ends in a proper chunked layer, and the coding beneath it
  // still makes it unacceptable. The message quotes the header's value in full.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nxyz", "gzip"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n",
       "gzip, chunked"},
  };
  for (const Case& k : cases) {
    TestHTTPServer server([&](TestHTTPExchange& x) {
      x.send(k.response);
      x.closeAfterResponse();
    });
    auto c = connectionTo(server.url("/te"), "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error)) << k.encoding;
    EXPECT_EQ(error.domain(), "StreamErrorDomain") << k.encoding;
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), std::string("unknown Transfer-Encoding '") + k.encoding + "'");
  }
}

TEST_F(URLConnectionTest, IdentityTransferEncodingIsAccepted) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    // With neither a length nor chunks, the end of the connection marks the end of the body. Here
    // a close is a normal ending, unlike in the truncated answers above.
    x.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nConnection: close\r\n\r\nplain");
    x.closeAfterResponse();
  });
  auto c = connectionTo(server.url("/id"), "GET");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), "plain");
}

TEST_F(URLConnectionTest, StallAfterHeadersTimesOut) {
  home_.setHTTPTimeoutSeconds(1);
  TestHTTPServer server([](TestHTTPExchange& x) {
    // Sends 3 of 10 bytes and then falls silent for longer than the one-second time-out, so the
    // failure comes after the headers and part of the body have been read.
    x.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    x.pause(30);
  });
  // Overrides just the failure call and counts it, as one failed request must be reported exactly
  // once.
  struct FailureDelegate : DataTransferDelegate {
    int failures = 0;
    void dataTransferDidFail() override { ++failures; }
  } delegate;
  std::string url = server.url("/stall");
  auto c = connectionTo(url, "GET", &delegate);
  Error error;
  EXPECT_FALSE(c->executeRequest(&error));
  EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain");
  EXPECT_EQ(error.code(), kErrorTimeout);
  EXPECT_EQ(error.description(), "timeout during GET " + url);
  EXPECT_TRUE(isTransientError(error));
  EXPECT_TRUE(c->errorOccurred());
  EXPECT_EQ(delegate.failures, 1);
}

TEST_F(URLConnectionTest, SlowTrickleDoesNotTimeOut) {
  home_.setHTTPTimeoutSeconds(1);
  // Pieces of 600 bytes: each time-out window moves more than the floor on
  // progress.
  std::string text;
  // Seven letters of 600 bytes each make 4200 bytes. Using a different letter for each piece lets
  // the comparison catch pieces that are lost or out of order.
  for (char ch : std::string("trickle")) text += std::string(600, ch);
  TestHTTPServer server([&](TestHTTPExchange& x) {
    x.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n");
    // Longer in total than the time-out, but never idle that long.
    for (size_t at = 0; at < text.size(); at += 600) {
      // Seven pauses of 0.35 s take about 2.45 s, more than twice the time-out. A one-second
      // window still sees at least two pieces, or 1200 bytes.
      x.pause(0.35);
      if (!x.send(text.substr(at, 600))) return;
    }
  });
  auto c = connectionTo(server.url("/slow"), "GET");
  Error error;
  std::optional<Data> body = c->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(bodyText(body), text);
}

TEST_F(URLConnectionTest, TransportFailuresUseURLErrorCodes) {
  // A port that was free a moment ago: nothing listens there now.
  uint16_t closedPort;
  {
    // The probe server gets a free port from the system, and the end of this block closes it
    // again. The port number must be copied out before that.
    TestHTTPServer probe([](TestHTTPExchange&) {});
    closedPort = probe.port();
  }
  struct Case {
    std::string url;
    int64_t code;
  };
  // The first URL fails at the connection attempt. The second parses as a URL but has a scheme the
  // client does not speak, and must fail with a different code.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", kURLErrorCannotConnectToHost},
      {"ftp://127.0.0.1/file", kURLErrorUnsupportedURL},
  };
  for (const Case& k : cases) {
    auto c = connectionTo(k.url, "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error)) << k.url;
    EXPECT_EQ(error.domain(), "NSURLErrorDomain") << k.url;
    EXPECT_EQ(error.code(), k.code) << k.url << ": " << error.description();
  }
}

TEST_F(URLConnectionTest, HeaderWithLineBreakIsNotSent) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "ok"); });
  auto c = connectionTo(server.url("/x"), "GET");
  // Sent as it stands, the value would end its line and add a header of its own. The whole request
  // is refused rather than the value altered, and the empty request list shows that nothing went
  // out.
  c->setRequestHeader("v\r\nX-Injected: yes", "X-Name");
  Error error;
  EXPECT_FALSE(c->executeRequest(&error));
  EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLConnectionTest, DelegateSeesBytesAndCanStopTheTransfer) {
  const std::string big(200000, 'x');
  TestHTTPServer server([&](TestHTTPExchange& x) { x.respond(200, big); });
  struct StoppingDelegate : DataTransferDelegate {
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    // The default is the largest value there is, so a delegate left as it is just counts.
    uint64_t stopAfter = UINT64_MAX;
    int failures = 0;
    void dataTransferDidFail() override { ++failures; }
    bool dataTransferDidDownloadBytes(uint64_t n, std::optional<HTTPThrottle>*,
                                      Error* error) override {
      downloaded += n;
      // Returning true lets the transfer go on. Returning false stops it, and the error set before
      // that becomes the error of the request.
      if (downloaded < stopAfter) return true;
      setError(error, Error("TestDomain", 42, "stop please"));
      return false;
    }
    bool dataTransferDidUploadBytes(uint64_t n, std::optional<HTTPThrottle>*, Error*) override {
      uploaded += n;
      return true;
    }
  };

  StoppingDelegate counting;
  Data upload(50000, 'u');
  auto c1 = connectionTo(server.url("/up"), "PUT", &counting);
  ASSERT_TRUE(c1->executeRequestWithBody(&upload, nullptr));
  // Upload counts cover the body alone: exactly 50000 bytes, without the request line and headers.
  // Download counts likewise match the 200000 bytes of the answer's body.
  EXPECT_EQ(counting.uploaded, upload.size());
  // The cast reaches the concrete class for its own total, which must agree with the sum of what
  // the delegate was told.
  EXPECT_EQ(static_cast<URLConnection*>(c1.get())->totalBytesSent(), upload.size());
  EXPECT_EQ(counting.downloaded, big.size());
  EXPECT_EQ(counting.failures, 0);

  StoppingDelegate stopping;
  // The first bytes reported already reach this mark, so the transfer stops at the first download
  // call.
  stopping.stopAfter = 1;
  auto c2 = connectionTo(server.url("/down"), "GET", &stopping);
  Error error;
  EXPECT_FALSE(c2->executeRequest(&error));
  EXPECT_EQ(error.domain(), "TestDomain");
  EXPECT_EQ(error.code(), 42);
  // The delegate caused the stop itself and is still told of the failure, once, like any other.
  EXPECT_EQ(stopping.failures, 1);
}

TEST_F(URLConnectionTest, TLSWithTheTestCA) {
  TestCA& ca = TestCA::shared();
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "secret ok"); },
                        ca.loopbackLeaf());
  {
    // The variable is not set yet, so the test CA is unknown and the handshake must fail. This
    // shows that certificates are checked by default, without which the success below would prove
    // little.
    auto c = connectionTo(server.url("/tls"), "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error));
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_TRUE(isSSLError(error)) << error.fullDescription();
  }
  setenv("KIV_TEST_CA_FILE", ca.certificateFile().c_str(), 1);
  {
    auto c = connectionTo(server.url("/tls"), "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(bodyText(body), "secret ok");
  }
  {
    // The certificate names 127.0.0.1 and localhost, nothing else.
    TestHTTPServer other([](TestHTTPExchange& x) { x.respond(200, "wrong host"); },
                         ca.loopbackLeaf(), "127.0.0.2");
    // The CA is trusted at this point, so the address is the one thing wrong. The chain alone must
    // not be enough for the connection to be accepted.
    auto c = connectionTo(other.url("/tls"), "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error));
    EXPECT_EQ(error.code(), kURLErrorServerCertificateUntrusted) << error.fullDescription();
  }
  unsetenv("KIV_TEST_CA_FILE");
}

// A leaf of the test CA is good for exactly its names, and only the CA that
// KIV_TEST_CA_FILE names is trusted.
TEST_F(URLConnectionTest, TLSLeavesOfTheTestCAServeTheirOwnNames) {
  TestCA& ca = TestCA::shared();
  setenv("KIV_TEST_CA_FILE", ca.certificateFile().c_str(), 1);
  // This leaf names localhost and leaves out the address, so one server can be asked by both
  // names: the first request must pass and the second fail.
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "named"); },
                        ca.leafFor({"localhost"}));
  const std::string port = std::to_string(server.port());
  {
    auto c = connectionTo("https://localhost:" + port + "/tls", "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(bodyText(body), "named");
  }
  {
    auto c = connectionTo("https://127.0.0.1:" + port + "/tls", "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error));
    EXPECT_EQ(error.code(), kURLErrorServerCertificateUntrusted) << error.fullDescription();
  }
  {
    // A second CA of its own, which the variable does not name. The leaf fits the address, so the
    // failure is about who signed it, and its code differs from the one for a wrong name.
    TestCA stranger;
    TestHTTPServer other([](TestHTTPExchange& x) { x.respond(200, "stranger"); },
                         stranger.loopbackLeaf());
    auto c = connectionTo(other.url("/tls"), "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error));
    EXPECT_EQ(error.code(), kURLErrorServerCertificateHasUnknownRoot) << error.fullDescription();
  }
  unsetenv("KIV_TEST_CA_FILE");
}

TEST_F(URLConnectionTest, PeerClosingDuringATLSUploadFailsWithoutSignal) {
  TestCA& ca = TestCA::shared();
  setenv("KIV_TEST_CA_FILE", ca.certificateFile().c_str(), 1);
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, ""); }, ca.loopbackLeaf());
  // The server stops reading after the headers and closes: the rest of the
  // body meets a closed connection.
  server.setClosesBeforeBody(true);
  // 16 MiB is meant to keep the client writing after the server has closed. By default a write to
  // a closed socket raises SIGPIPE, which ends the process, so reaching the checks below is part
  // of what is tested.
  Data payload(16 * 1024 * 1024, 'p');
  auto c = connectionTo(server.url("/upload"), "PUT");
  Error error;
  EXPECT_FALSE(c->executeRequestWithBody(&payload, &error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  // A lost connection during an upload counts as transient, so callers may send the object again.
  EXPECT_TRUE(isTransientError(error)) << error.fullDescription();
  unsetenv("KIV_TEST_CA_FILE");
}

TEST(URLConnectionRequest, PathInfoEscapesOnlyExcludedCharacters) {
  struct Case {
    const char* url;
    const char* pathInfo;
  };
  // The path is decoded and then escaped again, so the result can differ from the URL: "%2B"
  // becomes "+" and "%3F" becomes "?", while a space, the bytes of an accented letter and the
  // excluded characters are escaped. The query is cut off, a final slash stays, and a URL without
  // a path gives an empty string, not "/".
  const Case cases[] = {
      {"https://h/bucket/a%20b/c", "/bucket/a%20b/c"},
      {"https://h/folder/", "/folder/"},
      {"https://h/folder/?list", "/folder/"},
      {"https://h", ""},
      {"https://h/", "/"},
      {"https://h/k%2Bx+y?q=1", "/k+x+y"},
      {"https://h/%22%3C%3E%23%25%7B%7D%7C%5C%5E%5B%5D%60", "/%22%3C%3E%23%25%7B%7D%7C%5C%5E%5B%5D%60"},
      {"https://h/!$&'()*+,-.:;=@_~", "/!$&'()*+,-.:;=@_~"},
      {"https://h/caf%C3%A9", "/caf%C3%A9"},
      {"https://h/a%3Fb", "/a?b"},
  };
  for (const Case& k : cases) {
    auto c = connectionTo(k.url, "GET");
    EXPECT_EQ(c->requestPathInfo(), k.pathInfo) << k.url;
  }
}

TEST(URLConnectionRequest, QueryHeadersAndDescription) {
  // Nothing is executed in this test, so the host need not exist. The response code is accordingly
  // still 0 below.
  auto c = connectionTo("https://s3.example.com:8443/b?prefix=a%2Fb&delimiter=/", "GET");
  EXPECT_EQ(c->requestQueryString(), "prefix=a%2Fb&delimiter=/");
  // A URL without a query gives no value at all, as opposed to an empty string.
  EXPECT_FALSE(connectionTo("https://h/x", "GET")->requestQueryString());
  EXPECT_EQ(c->errorDomain(), "HTTPConnectionErrorDomain");
  EXPECT_EQ(c->requestMethod(), "GET");
  EXPECT_EQ(c->description(), "<URLConnection: GET https://s3.example.com:8443/b?prefix=a%2Fb&delimiter=/>");
  EXPECT_EQ(c->responseCode(), 0);

  // The port is left out of the header even though the URL names 8443, a port that is not the
  // default.
  c->setRequestHostHeader();
  EXPECT_EQ(c->requestHeaderForKey("host"), "s3.example.com");
  c->setRFC822DateRequestHeader(Date(784111777));
  EXPECT_EQ(c->requestHeaderForKey("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // No file name means no header: the call must not leave an empty one behind.
  c->setRequestContentDispositionHeader(std::nullopt);
  EXPECT_FALSE(c->requestHeaderForKey("Content-Disposition"));
  // The line feed in the name comes out as a backslash and an "n", which keeps the header on one
  // line. A raw one would make the request fail when executed.
  c->setRequestContentDispositionHeader(std::string("my \"file\"\nname"));
  EXPECT_EQ(c->requestHeaderForKey("Content-Disposition"),
            "attachment;filename=\"my \\\\\"file\\\\\"\\nname\"");
  // Host, Date and Content-Disposition are the three. The lookups above must not have added
  // entries for the names they asked about.
  std::vector<std::string> keys = c->requestHeaderKeys();
  EXPECT_EQ(keys.size(), 3u);

  // This date is a property of the connection, apart from the Date header set above: it is still
  // empty here, and setting it adds no header.
  EXPECT_FALSE(c->date());
  c->setDate(Date(1000));
  EXPECT_EQ(c->date(), Date(1000));
  EXPECT_FALSE(c->requestHeaderForKey("x-amz-date"));
}

}  // namespace

TEST_F(URLConnectionTest, RequestsOfOneThreadReuseTheConnection) {
  // Echoing the target shows that each answer belongs to its own request although all of them
  // share one connection.
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, x.request().target); });
  for (const char* path : {"/one", "/two", "/three"}) {
    auto c = connectionTo(server.url(path), "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(bodyText(body), path);
  }
  // Each request had a new connection object, so the network connection must be kept somewhere
  // that outlives them.
  EXPECT_EQ(server.connectionCount(), 1u);

  // Another thread has its own connection; a connection the server closed
  // is replaced by a new one.
  std::thread([&] {
    // Same server and same settings, but another thread: the count must rise from 1 to 2, as
    // connections are not shared between threads.
    auto c = connectionTo(server.url("/other"), "GET");
    Error error;
    EXPECT_TRUE(c->executeRequest(&error)) << error.fullDescription();
  }).join();
  EXPECT_EQ(server.connectionCount(), 2u);

  TestHTTPServer closing([](TestHTTPExchange& x) {
    // The server announces the close and then carries it out. The second request must open a new
    // connection without the caller noticing, which makes two for two requests.
    x.respond(200, "bye", {{"Connection", "close"}});
    x.closeAfterResponse();
  });
  for (int i = 0; i < 2; ++i) {
    auto c = connectionTo(closing.url("/x"), "GET");
    Error error;
    EXPECT_TRUE(c->executeRequest(&error)) << error.fullDescription();
  }
  EXPECT_EQ(closing.connectionCount(), 2u);
}

TEST_F(URLConnectionTest, ResetConnectionCarriesTheUnixError) {
  TestHTTPServer server([](TestHTTPExchange& x) { x.resetAfterResponse(); });
  auto c = connectionTo(server.url("/reset"), "GET");
  Error error;
  EXPECT_FALSE(c->executeRequest(&error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain") << error.fullDescription();
  EXPECT_TRUE(isTransientError(error)) << error.fullDescription();
  // The outer error is the general one for URL loading. The system's own error hangs beneath it,
  // so that callers can tell a reset from other lost connections.
  const ErrorValue* nested = error.entry("NSUnderlyingError");
  // ASSERT rather than EXPECT, because the next line reads through the pointer.
  ASSERT_NE(nested, nullptr) << error.fullDescription();
  // The get throws if the entry holds another type than a nested error. The result refers into the
  // outer error, which must stay alive while it is used.
  const auto& unix = std::get<std::shared_ptr<const Error>>(*nested);
  EXPECT_EQ(unix->domain(), "UnixErrorDomain");
  EXPECT_EQ(unix->code(), ECONNRESET);
  EXPECT_TRUE(isConnectionResetError(*unix));
}

TEST_F(URLConnectionTest, ConnectToHookSendsAServiceHostToLoopbackWithTLSVerified) {
  TestCA& ca = TestCA::shared();
  setenv("KIV_TEST_CA_FILE", ca.certificateFile().c_str(), 1);
  TestHTTPServer server([](TestHTTPExchange& x) { x.respond(200, "via hook"); },
                        ca.loopbackLeaf());
  // The server's port is known only once it runs, so the hook's value is put together here. Each
  // entry gives a host and port to match, then the address and port to connect to instead. The
  // first entry matches nothing here, and the space after its comma must not spoil the second.
  const std::string port = std::to_string(server.port());
  // "localhost" is a name the test certificate holds; the URL names the
  // default port, which nothing here listens on.
  setenv("KIV_TEST_CONNECT_TO",
         ("unused.example:443:127.0.0.1:1, localhost:443:127.0.0.1:" + port +
          ",not-in-cert.example:443:127.0.0.1:" + port)
             .c_str(),
         1);
  {
    // The URL has no port, so 443 is meant, and that is what the hook's entry has to match.
    auto c = connectionTo("https://localhost/hooked", "GET");
    Error error;
    std::optional<Data> body = c->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(bodyText(body), "via hook");
  }
  {
    // The name the URL gives is the one verified.
    auto c = connectionTo("https://not-in-cert.example/hooked", "GET");
    Error error;
    EXPECT_FALSE(c->executeRequest(&error));
    // The server reached is the same one, with a trusted certificate. The hook changes where the
    // connection goes but not which name is checked.
    EXPECT_EQ(error.code(), kURLErrorServerCertificateUntrusted) << error.fullDescription();
  }
  // The fixture's SetUp clears just the CA variable, so this one has to be removed here or later
  // tests would be sent elsewhere.
  unsetenv("KIV_TEST_CONNECT_TO");
  unsetenv("KIV_TEST_CA_FILE");
  // The refused connection ended in the handshake, so its request never reached the server and the
  // first one is all it saw.
  EXPECT_EQ(server.requests().size(), 1u);
}

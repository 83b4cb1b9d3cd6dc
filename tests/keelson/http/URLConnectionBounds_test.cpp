// What a hostile or broken server can make a request cost: every answer
// below ends within a stated time with the right error, and the bodies stop
// at their bounds instead of filling memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/http/URLConnection.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the connection through the factory, without a delegate. A URL that does not parse is
// recorded as a test failure together with its text.
std::unique_ptr<HTTPConnection> connectionTo(const std::string& text, const std::string& method = "GET") {
  std::optional<URL> url = URL::create(text);
  EXPECT_TRUE(url) << text;
  return HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, method, nullptr);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `piece` until the client goes away or `limit` bytes have gone.
void sendUntilGone(TestHTTPExchange& x, const std::string& piece, uint64_t limit) {
  // The limit is tested before each piece, so the last piece may run past it. The piece must not
  // be empty, or the count would stand still. A failed send is the usual way out, since the
  // callers allow 2^36 bytes, far more than any client here accepts.
  for (uint64_t sent = 0; sent < limit; sent += piece.size()) {
    if (!x.send(piece)) return;
  }
}

// Frames the bytes as one HTTP chunk: the size in hexadecimal, the data, then a line end. 64 KiB
// of data gets the size line "10000". The buffer has room for the 16 digits of a 64-bit size, the
// line end and the terminator.
std::string chunk(const std::string& bytes) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// One server behaviour and the failure it must lead to. An empty textPart means that the exact
// error is left open, and then just the failure, its time and its transience are checked.
struct HostileCase {
  const char* name;
  std::function<void(TestHTTPExchange&)> answer;
  std::optional<uint64_t> bound;  // the read's own bound, if it sets one
  int64_t code;                   // HTTPConnectionErrorDomain code expected
  const char* textPart;           // in the error's description
  bool transient;
};

class URLConnectionBoundsTest : public ::testing::Test {
 protected:
  // The one-second time-out keeps the stalling cases short. The CA variable belongs to the whole
  // process, so a value left by another test is cleared first.
  void SetUp() override {
    unsetenv("KIV_TEST_CA_FILE");
    home_.setHTTPTimeoutSeconds(1);
  }
  TestHome home_;
};

}  // namespace

// Each case gets its own server, so bytes or connections left over from one answer cannot disturb
// the next. The lambdas capture kib by reference, which works because it outlives the loop.
TEST_F(URLConnectionBoundsTest, HostileAnswersEndInTimeWithTheirError) {
  const std::string kib(1024, 'x');
  const HostileCase cases[] = {
      {"endless chunked body, read bound",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         sendUntilGone(x, chunk(std::string(64 * 1024, 'b')), 1ull << 36);
       },
       1024 * 1024, -1, "has reached", false},
      {"endless chunked body, default bound",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         sendUntilGone(x, chunk(std::string(256 * 1024, 'b')), 1ull << 36);
       },
       std::nullopt, -1, "more than the 33554432 it may have", false},
      {"huge Content-Length",
       [&](TestHTTPExchange& x) {
         // Announces 8 GiB against the default bound of 32 MiB (33554432 bytes). The expected text
         // says "announces", so the refusal rests on the header and not on counting the body.
         x.send("HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n");
         sendUntilGone(x, kib, 1ull << 36);
       },
       std::nullopt, -1, "announces 8589934592 bytes, more than the 33554432", false},
      {"body over the read's bound",
       [&](TestHTTPExchange& x) { x.respond(200, std::string(2000, 'o')); },
       1000, -1, "announces 2000 bytes, more than the 1000", false},
      {"error document over the small bound",
       [&](TestHTTPExchange& x) {
         // There is no Content-Length, so the size shows itself only as bytes arrive. A 403 falls
         // under the smaller bound of 4 MiB (4194304 bytes), not the 32 MiB that the 200 answers
         // above get.
         x.send("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n");
         sendUntilGone(x, std::string(64 * 1024, 'e'), 1ull << 36);
         x.closeAfterResponse();
       },
       std::nullopt, -1, "more than the 4194304 it may have", false},
      {"trickled body within its length",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         // One byte every 0.2 s is about five bytes per one-second time-out. The connection is
         // never idle for long, so a check for silence alone would let this run for 20 s and miss
         // the ten-second limit below.
         for (int i = 0; i < 100 && x.send("t"); ++i) x.pause(0.2);
       },
       std::nullopt, kErrorTimeout, "timeout during GET", true},
      {"a header line now and then",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\n");
         // The same slow pace inside the header section: some eleven bytes every 0.2 s must count
         // as a stall too, although no body has begun.
         for (int i = 0; i < 100 && x.send("X-Slow: " + std::to_string(i) + "\r\n"); ++i) x.pause(0.2);
       },
       std::nullopt, kErrorTimeout, "timeout during GET", true},
      {"endless header lines",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\n");
         for (int i = 0; x.send("X-More-" + std::to_string(i) + ": yes\r\n") && i < 10000000; ++i) {
         }
       },
       std::nullopt, -1, "more header fields than allowed", false},
      {"one endless header line",
       [&](TestHTTPExchange& x) {
         x.send("HTTP/1.1 200 OK\r\nX-Long: ");
         sendUntilGone(x, kib, 1ull << 36);
       },
       std::nullopt, -1, "", false},
      {"endless interim answers",
       [&](TestHTTPExchange& x) {
         // Each 100 answer is complete and promises a final one that never comes, so the client
         // has to count them to get out.
         for (int i = 0; i < 1000000 && x.send("HTTP/1.1 100 Continue\r\n\r\n"); ++i) {
         }
       },
       std::nullopt, -1, "interim (1xx) responses", false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHTTPServer server(c.answer);
    auto connection = connectionTo(server.url("/hostile"));
    // Cases without a bound of their own leave the setter uncalled, which is what puts the default
    // bounds to the test.
    if (c.bound) connection->setMaxResponseBodySize(*c.bound);
    const Clock::time_point start = Clock::now();
    Error error;
    EXPECT_FALSE(connection->executeRequest(&error));
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(connection->errorOccurred());
    // The case with an empty textPart skips these checks. For the others the text must also name
    // the URL, so that a log line tells which request failed.
    if (c.code == kErrorTimeout || *c.textPart) {
      EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain") << error.fullDescription();
      EXPECT_EQ(error.code(), c.code) << error.fullDescription();
      EXPECT_NE(error.description().find(c.textPart), std::string::npos) << error.description();
      EXPECT_NE(error.description().find(server.url("/hostile")), std::string::npos) << error.description();
    }
    // Time-outs count as transient and may be retried. An answer over a bound does not, since
    // asking again would bring the same answer.
    EXPECT_EQ(isTransientError(error), c.transient) << error.fullDescription();
  }
}

// The bounds are inclusive: 1000 bytes pass a bound of 1000, for a 404 as well as for a 200, and
// fail one of 999.
TEST_F(URLConnectionBoundsTest, BoundsLetAnswersUpToThemThrough) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().target == "/error") {
      x.respond(404, std::string(1000, 'n'));
    } else {
      x.respond(200, std::string(1000, 'y'));
    }
  });
  for (const char* path : {"/ok", "/error"}) {
    auto exact = connectionTo(server.url(path));
    exact->setMaxResponseBodySize(1000);
    Error error;
    std::optional<Data> body = exact->executeRequest(&error);
    ASSERT_TRUE(body) << error.fullDescription();
    EXPECT_EQ(body->size(), 1000u);
  }
  // A thread's scope bounds the requests made inside it, and only those.
  {
    ResponseBodyLimitScope scope(999);
    auto scoped = connectionTo(server.url("/ok"));
    Error error;
    EXPECT_FALSE(scoped->executeRequest(&error));
    EXPECT_NE(error.description().find("more than the 999"), std::string::npos) << error.description();
    // The connection's own bound holds over the scope's.
    auto own = connectionTo(server.url("/ok"));
    own->setMaxResponseBodySize(1000);
    EXPECT_TRUE(own->executeRequest(&error)) << error.fullDescription();
  }
  // Made after the scope's closing brace, so a limit that stayed behind on the thread would fail
  // this request.
  auto after = connectionTo(server.url("/ok"));
  Error error;
  EXPECT_TRUE(after->executeRequest(&error)) << error.fullDescription();
}

TEST_F(URLConnectionBoundsTest, SteadyTransferAboveTheFloorDoesNotTimeOut) {
  // Longer in total than two time-out windows, each window well above the
  // floor.
  TestHTTPServer server([](TestHTTPExchange& x) {
    // Fourteen pieces of 1024 bytes make the 14336 announced. With 0.2 s before each they take at
    // least 2.8 s, and a one-second window sees about five of them.
    x.send("HTTP/1.1 200 OK\r\nContent-Length: 14336\r\n\r\n");
    for (int i = 0; i < 14; ++i) {
      x.pause(0.2);
      if (!x.send(std::string(1024, 's'))) return;
    }
  });
  auto connection = connectionTo(server.url("/steady"));
  Error error;
  std::optional<Data> body = connection->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(body->size(), 14336u);
}

TEST_F(URLConnectionBoundsTest, UnaskedBytesAfterAnAnswerNeverReachTheNextRequest) {
  // The first answer carries a forged second one behind its body, in the
  // same write and after a pause.
  for (bool pauseFirst : {false, true}) {
    SCOPED_TRACE(pauseFirst ? "forged answer after a pause" : "forged answer in the same write");
    TestHTTPServer server([pauseFirst](TestHTTPExchange& x) {
      // A complete answer in its own right: if the client kept these bytes, the next request on
      // the connection would read "forged" as its body.
      const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
      if (x.request().target == "/first") {
        x.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + (pauseFirst ? std::string() : forged));
        if (pauseFirst) {
          x.pause(0.2);
          x.send(forged);
        }
        return;
      }
      // Echoes the target, so that each body shows which request it answers.
      x.respond(200, x.request().target);
    });
    for (const char* path : {"/first", "/second", "/third"}) {
      // The forged bytes leave 0.2 s after the first answer. Waiting 0.4 s lets them reach the
      // idle connection before the next request looks for one to use.
      if (pauseFirst && std::string(path) == "/second") std::this_thread::sleep_for(std::chrono::milliseconds(400));
      auto connection = connectionTo(server.url(path));
      Error error;
      std::optional<Data> body = connection->executeRequest(&error);
      ASSERT_TRUE(body) << path << ": " << error.fullDescription();
      EXPECT_EQ(stringFromData(*body), std::string(path) == "/first" ? "hello" : path);
    }
  }
}

// The refused body may still be on its way when the first request fails. Reusing that connection
// would put those bytes in front of the next answer, so two connections are expected for two
// requests.
TEST_F(URLConnectionBoundsTest, ConnectionAfterAFailedAnswerIsNotUsedAgain) {
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().target == "/big") {
      x.respond(200, std::string(4096, 'b'));
      return;
    }
    x.respond(200, x.request().target);
  });
  auto big = connectionTo(server.url("/big"));
  big->setMaxResponseBodySize(100);
  Error error;
  EXPECT_FALSE(big->executeRequest(&error));
  auto next = connectionTo(server.url("/next"));
  std::optional<Data> body = next->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(stringFromData(*body), "/next");
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(URLConnectionBoundsTest, CancellationStopsARunningTransfer) {
  // Raised well above the running time, so that the time-out cannot end the transfer before the
  // cancellation does.
  home_.setHTTPTimeoutSeconds(30);
  TestHTTPServer server([](TestHTTPExchange& x) {
    x.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    // At most 300 times 2048, or 614400, of the announced 1000000 bytes are sent, so the request
    // cannot succeed by finishing early.
    for (int i = 0; i < 300 && x.send(std::string(2048, 'c')); ++i) x.pause(0.1);
  });
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = true;
  });
  auto connection = connectionTo(server.url("/long"));
  // Returning true ends the transfer, and the error set here must reach the caller unchanged, as
  // the code and description checked below show.
  connection->setCancellationCheck([&](Error* error) {
    if (!cancelled) return false;
    setError(error, Error("TestCancelDomain", kErrorAbortRequested, "cancel requested"));
    return true;
  });
  const Clock::time_point start = Clock::now();
  Error error;
  EXPECT_FALSE(connection->executeRequest(&error));
  // The thread writes to a local flag through a reference, so it must be joined before the test
  // returns.
  canceller.join();
  // The flag is set after 0.5 s, which leaves the transfer about two seconds to notice it.
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(error.description(), "cancel requested");
}

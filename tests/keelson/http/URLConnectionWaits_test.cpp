// Requests under the thread's wait rule (WaitScope): one in flight is told
// to the listener once per status interval, whether it trickles above the
// progress floor or waits on a silent server before its time-out, and the
// listener's cancel, or its no to a report, ends it within a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/WaitListener.h"
#include "keelson/shared/WaitScope.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Error cancelError() { return Error("TestCancelDomain", kErrorAbortRequested, "cancel requested"); }

// Records each report with its time; cancels (or answers no) from the
// `endAtReport`-th on.
class RecordingListener : public WaitListener {
 public:
  enum class End { kCancel, kNo };
  RecordingListener(int endAtReport, End end) : endAtReport_(endAtReport), end_(end) {}

  bool waitShouldEnd(Error* error) override {
    if (!cancelled) return false;
    setError(error, cancelError());
    return true;
  }
  bool waitIsLasting(const Status& status, Error* error) override {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(status);
    reportTimes.push_back(Clock::now());
    if (static_cast<int>(reports.size()) < endAtReport_) return true;
    if (end_ == End::kCancel) {
      cancelled = true;
      return true;
    }
    setError(error, cancelError());
    return false;
  }

  std::mutex lock;
  std::vector<Status> reports;
  std::vector<Clock::time_point> reportTimes;
  std::atomic<bool> cancelled{false};

 private:
  const int endAtReport_;
  const End end_;
};

struct WaitCase {
  const char* name;
  // Seconds between pieces of 1100 bytes after the head; 0: nothing after
  // the head.
  double pieceInterval;
  RecordingListener::End end;
  int endAtReport;
};

}  // namespace

TEST(URLConnectionWaits, ARequestInFlightIsToldPerIntervalAndEndsWithinASecondOfACancelOrANo) {
  TestHome home;
  // The time-out (and the floor of 1 KiB per time-out) leaves both
  // requests running: one moves 1100 bytes four times a second (several
  // pieces between two reports, also on a loaded machine), the other waits
  // for less than its time-out.
  home.setHTTPTimeoutSeconds(8);
  const WaitCase cases[] = {
      {"a trickle above the floor, cancelled", 0.25, RecordingListener::End::kCancel, 2},
      {"a silent server before its time-out, answered no", 0, RecordingListener::End::kNo, 1},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHTTPServer server([&c](TestHTTPExchange& x) {
      x.send("HTTP/1.1 200 OK\r\nContent-Length: 1100000\r\n\r\n");
      for (int i = 0; i < 60; ++i) {
        x.pause(c.pieceInterval > 0 ? c.pieceInterval : 1.0);
        if (c.pieceInterval > 0 && !x.send(std::string(1100, 't'))) return;
      }
    });
    RecordingListener listener(c.endAtReport, c.end);
    WaitScope scope(&listener, /*statusIntervalSeconds=*/1.5, /*limitSeconds=*/0);
    std::optional<URL> url = URL::create(server.url("/pack"));
    ASSERT_TRUE(url);
    auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, "GET", nullptr);
    const Clock::time_point start = Clock::now();
    Error error;
    EXPECT_FALSE(connection->executeRequest(&error));
    const Clock::time_point end = Clock::now();
    EXPECT_EQ(error.domain(), "TestCancelDomain") << error.fullDescription();
    EXPECT_EQ(error.code(), kErrorAbortRequested);
    std::lock_guard<std::mutex> guard(listener.lock);
    ASSERT_EQ(listener.reports.size(), static_cast<size_t>(c.endAtReport));
    // Told after one interval, then once per interval, naming the request.
    for (size_t i = 0; i < listener.reports.size(); ++i) {
      const double at = std::chrono::duration<double>(listener.reportTimes[i] - start).count();
      EXPECT_GE(at, 1.5 * static_cast<double>(i + 1) - 0.01) << i;
      EXPECT_LT(at, 1.5 * static_cast<double>(i + 1) + 1.0) << i;
      EXPECT_EQ(listener.reports[i].kind, WaitListener::Kind::kTransfer);
      EXPECT_EQ(listener.reports[i].what, "GET " + server.url("/pack"));
      EXPECT_NE(listener.reports[i].failure.description().find("GET " + server.url("/pack")), std::string::npos);
    }
    if (c.pieceInterval > 0) EXPECT_GT(listener.reports.back().bytes, listener.reports.front().bytes);
    // The end came within a second of the answer that asked for it.
    EXPECT_LT(std::chrono::duration<double>(end - listener.reportTimes.back()).count(), 1.0);
    EXPECT_LT(secondsSince(start), 5.0);
  }
}

TEST(URLConnectionWaits, WithoutAListenerARequestGoesOnUntold) {
  TestHome home;
  home.setHTTPTimeoutSeconds(8);
  TestHTTPServer server([](TestHTTPExchange& x) {
    x.send("HTTP/1.1 200 OK\r\nContent-Length: 3300\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      x.pause(0.5);
      if (!x.send(std::string(1100, 'q'))) return;
    }
  });
  // A scope that names nobody, inside one that names a listener: the inner
  // one holds.
  RecordingListener outer(1, RecordingListener::End::kNo);
  WaitScope outerScope(&outer, 0.2, 0);
  WaitScope quiet(nullptr, 0.2, 0);
  std::optional<URL> url = URL::create(server.url("/quiet"));
  ASSERT_TRUE(url);
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, "GET", nullptr);
  Error error;
  std::optional<Data> body = connection->executeRequest(&error);
  ASSERT_TRUE(body) << error.fullDescription();
  EXPECT_EQ(body->size(), 3300u);
  EXPECT_TRUE(outer.reports.empty());
}

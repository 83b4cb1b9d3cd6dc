// Downloads through the B2 adapter from a server whose transfers are
// hostile: an endless body stops at its bound, a trickle fails as a
// time-out, and a cancel of the caller's stops a transfer in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keelson/b2/B2RequestLoop.h"
#include "keelson/b2/support/B2Fake.h"
#include "keelson/b2/support/B2TestSupport.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/targetconnection/ItemFSRegistry.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"

namespace {

using Call = B2Fake::Call;
using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is changed, so the time limits in these tests
// measure real waiting.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A caller that retries until it cancels.
class CancellingDelegate : public TargetConnectionDelegate, public RetryWaitCancellation {
 public:
  std::atomic<bool> cancelled{false};
  // Answers with the reverse of retryWaitShouldEnd, so one flag decides both questions, and a
  // refusal after the cancel also leaves the abort error in *error.
  bool targetConnectionShouldRetryOnTransientError(Error* error) override { return !retryWaitShouldEnd(error); }
  bool retryWaitShouldEnd(Error* error) override {
    if (!cancelled) return false;
    setError(error, Error("TestCallerErrorDomain", kErrorAbortRequested, "cancel requested"));
    return true;
  }
};

class B2HostileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setHTTPTimeoutSeconds(1);
    ASSERT_TRUE(fake_.ok());
    fake_.exportEnvironment();
    fake_.addKey("hostilekey", kKey);
    fake_.addBucket("hostile-bucket");
    // The file does exist, so a failed download comes from the scripted answer and not from a
    // missing name.
    fake_.putFile("hostile-bucket", "folder/file", std::string(5000, 'f'));
    std::shared_ptr<Target> target = Target::create(
        "5D3A9B1C-2E4F-4A6B-8C0D-1E2F3A4B5C6E", *URL::create("b2://hostilekey@api.backblazeb2.com/hostile-bucket"),
        TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    ItemFSRegistry::Factory factory = ItemFSRegistry::factoryForTargetType(kTargetTypeB2);
    ASSERT_NE(factory, nullptr);
    const std::string secret = kKey;
    Error error;
    fs_ = factory(ItemFSRegistry::Parameters{*target, secret, std::nullopt}, &error);
    ASSERT_TRUE(fs_) << error.fullDescription();
  }

  std::optional<Data> read(TargetConnectionDelegate* delegate, Error* error) {
    return fs_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/hostile-bucket/folder/file", nullptr, delegate,
                                error);
  }

  static B2Fake::Reply raw(std::function<void(TestHTTPExchange&)> answer) {
    B2Fake::Reply reply;
    reply.raw = std::move(answer);
    return reply;
  }

  static constexpr const char* kKey = "K001hostile-key";
  TestHome home_;
  RecordingSleeper sleeper_;
  B2Fake fake_;
  // Declared last and therefore destroyed first: the adapter is gone before the fake server and
  // the test home it was made with.
  std::unique_ptr<ItemFS> fs_;
};

}  // namespace

TEST_F(B2HostileTransfer, AnEndlessBodyStopsAtItsBound) {
  // Queued twenty times though one request is expected: a client that wrongly retried would meet
  // the endless body again, and the download count below would show it.
  fake_.failNext(Call::Download, raw([](TestHTTPExchange& x) {
                   x.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                   // Chunk sizes are hexadecimal, so 40000 announces 0x40000 = 262144 bytes. 128
                   // such chunks make exactly the 33554432 bytes of the bound, and the next one
                   // goes over it.
                   const std::string chunk = "40000\r\n" + std::string(0x40000, 'e') + "\r\n";
                   while (x.send(chunk)) {
                   }
                 }),
                 20);
  const Clock::time_point start = Clock::now();
  Error error;
  EXPECT_FALSE(read(nullptr, &error));
  EXPECT_LT(secondsSince(start), 30.0);
  EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain") << error.fullDescription();
  EXPECT_NE(error.description().find("more than the 33554432 it may have"), std::string::npos)
      << error.description();
  // Not a failure that another attempt could mend.
  EXPECT_EQ(fake_.count(Call::Download), 1u);
}

TEST_F(B2HostileTransfer, TricklesFailAsTimeOuts) {
  const B2Fake::Reply cases[] = {
      raw([](TestHTTPExchange& x) {
        x.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
        // Each gap of 0.2 s is far below the time-out of 1 s, so a limit on silence alone would
        // never fire. All 100 rounds would take about 20 s, more than the 15 s allowed below.
        for (int i = 0; i < 100 && x.send("t"); ++i) x.pause(0.2);
      }),
      raw([](TestHTTPExchange& x) {
        x.send("HTTP/1.1 200 OK\r\n");
        // The same trickle inside the headers: the blank line that ends them is never sent, so the
        // answer never gets as far as a body.
        for (int i = 0; i < 100 && x.send("X-Slow: " + std::to_string(i) + "\r\n"); ++i) x.pause(0.2);
      }),
  };
  // A caller that never says yes sees kFirstHeededAttempt attempts.
  for (const B2Fake::Reply& reply : cases) {
    fake_.failNext(Call::Download, reply, B2RequestLoop::kFirstHeededAttempt);
    const Clock::time_point start = Clock::now();
    Error error;
    EXPECT_FALSE(read(nullptr, &error));
    // A few attempts of one time-out each (the pauses between them are
    // the test's).
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain") << error.fullDescription();
    EXPECT_EQ(error.code(), kErrorTimeout) << error.fullDescription();
    // Exactly as many faults were queued as attempts are expected, so none left over means that
    // every attempt was made and met the trickle.
    EXPECT_EQ(fake_.pendingFaults(), 0u);
  }
}

TEST_F(B2HostileTransfer, ACancelStopsATransferInFlight) {
  // Above the progress floor, so only the cancel ends it early.
  fake_.failNext(Call::Download, raw([](TestHTTPExchange& x) {
                   x.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
                   // 4096 bytes every 0.1 s is about 40 KB a second. 600 rounds send 2457600 of
                   // the 10000000 announced bytes, so the transfer can't complete by itself.
                   for (int i = 0; i < 600 && x.send(std::string(4096, 's')); ++i) x.pause(0.1);
                 }));
  // Raised from the fixture's 1 s so that no time-out can end the read within the 3 s allowed
  // below.
  home_.setHTTPTimeoutSeconds(30);
  CancellingDelegate delegate;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    delegate.cancelled = true;
  });
  const Clock::time_point start = Clock::now();
  Error error;
  EXPECT_FALSE(read(&delegate, &error));
  // The thread refers to the local delegate and must be joined before that goes away. The checks
  // before this line are not fatal ones, because an early return with a joinable thread would
  // terminate the process.
  canceller.join();
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(error.code(), kErrorAbortRequested) << error.fullDescription();
  EXPECT_EQ(error.description(), "cancel requested");
}

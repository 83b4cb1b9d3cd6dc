#include "keelson/shared/ThreadStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExceptionError.h"

namespace {

class ThreadStartTest : public ::testing::Test {
 protected:
  void TearDown() override { ThreadStart::setFailingStarts(0, 0); }
};

TEST_F(ThreadStartTest, TheHookFailsExactlyTheNumberedStartsWithAClearError) {
  ThreadStart::setFailingStarts(2, 2);
  std::atomic<int> ran{0};
  std::vector<bool> started;
  for (int i = 0; i < 5; ++i) {
    std::thread thread;
    Error error;
    const bool ok = ThreadStart::start(&thread, "the test's worker", [&] { ++ran; }, &error);
    started.push_back(ok);
    if (ok) {
      thread.join();
      EXPECT_TRUE(error.isEmpty());
    } else {
      EXPECT_FALSE(thread.joinable());
      EXPECT_EQ(error.domain(), ThreadStart::errorDomain());
      EXPECT_EQ(error.code(), EAGAIN);
      EXPECT_EQ(error.description(),
                "could not start a thread for the test's worker: Resource temporarily unavailable");
    }
  }
  EXPECT_EQ(started, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(ran.load(), 3);

  // A detached start fails the same way, and ending the hook ends the failures.
  ThreadStart::setFailingStarts(1);
  Error error;
  EXPECT_FALSE(ThreadStart::startDetached("a detached job", [] {}, &error));
  EXPECT_EQ(error.description(), "could not start a thread for a detached job: Resource temporarily unavailable");
  ThreadStart::setFailingStarts(0, 0);
  std::thread thread;
  EXPECT_TRUE(ThreadStart::start(&thread, "a worker", [] {}, nullptr));
  thread.join();
}

TEST_F(ThreadStartTest, AnExceptionEscapingABodyEndsOnlyItsThread) {
  // Each of these would end the process through std::terminate if it left
  // the thread.
  std::vector<std::function<void()>> bodies = {
      [] { throw std::bad_alloc(); },
      [] { throw std::system_error(EAGAIN, std::generic_category(), "pthread_create"); },
      [] { throw 42; },
  };
  for (auto& body : bodies) {
    std::thread thread;
    ASSERT_TRUE(ThreadStart::start(&thread, "a failing body", body, nullptr));
    thread.join();
  }
  SUCCEED();
}

TEST(ExceptionErrorTest, EachKindOfExceptionNamesItsCause) {
  struct Case {
    std::exception_ptr exception;
    std::string domain;
    int64_t code;
    std::string description;
  } cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), kUnixErrorDomain, ENOMEM, "out of memory while loading packs"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "pthread_create")),
       kUnixErrorDomain, EAGAIN, "loading packs failed: pthread_create: Resource temporarily unavailable"},
      {std::make_exception_ptr(std::runtime_error("odd")), "ExceptionErrorDomain", -1,
       "loading packs failed: odd"},
      {std::make_exception_ptr(7), "ExceptionErrorDomain", -1, "loading packs failed: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Error error = ExceptionError::fromException(c.exception, "loading packs");
    EXPECT_EQ(error.domain(), c.domain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.description(), c.description);
  }
}

}  // namespace

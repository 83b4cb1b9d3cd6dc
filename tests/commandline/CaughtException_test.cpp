// An exception that ends a step of kiv_updater or kiv_mover becomes that
// step's error; the mover's record still reaches its parent when memory is
// too short to make it.
#include "commandline/lib/CaughtException.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "commandline/lib/KivMover.h"
#include "commandline/support/Fixtures.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(CaughtException, EachKindOfExceptionBecomesTheErrorOfTheStepItEnded) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string domain;
    int64_t code;
    std::string description;
  } cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, kUnixErrorDomain, ENOMEM, "out of memory while copying the bundle"},
      {"a system error",
       [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }, kUnixErrorDomain, EAGAIN,
       "copying the bundle failed: thread: Resource temporarily unavailable"},
      {"a library's error", [] { throw std::runtime_error("bad input"); }, "TestDomain", -1,
       "copying the bundle failed: bad input"},
      {"anything else", [] { throw 7; }, "TestDomain", -1,
       "copying the bundle failed: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    const char* doing = "starting";
    EXPECT_FALSE(CaughtException::guard("TestDomain", doing, &error, [&] {
      // The step names what it does as it goes.
      doing = "copying the bundle";
      c.raise();
      return true;
    }));
    EXPECT_EQ(error.domain(), c.domain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.description(), c.description);
  }

  // A step that ends without an exception keeps its own outcome.
  Error error;
  EXPECT_TRUE(CaughtException::guard("TestDomain", "checking", &error, [] { return true; }));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_FALSE(CaughtException::guard("TestDomain", "checking", &error, [&] {
    error = Error("OwnDomain", 3, std::string("own failure"));
    return false;
  }));
  EXPECT_EQ(error.domain(), "OwnDomain");
  EXPECT_EQ(error.description(), "own failure");
}

// The mover's record as its parent reads it from a pipe, written by a child
// whose address space cannot hold a copy of the error's description.
TEST(CaughtException, TheMoversRecordIsWrittenFromFixedBytesWhenMemoryCannotHoldIt) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than any limit here allows";
  fixtures::ChildRun run = fixtures::runInChild([](int fd) {
    dup2(fd, 1);
    const size_t length = 64 * 1024 * 1024;
    Error error("TestDomain", 5, std::string(length, 'x'));
    // What the process has now, and a little more: no room for a copy.
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + length / 4;
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    KivMover::writeRecord(nullptr, false, &error);
  });
  ASSERT_EQ(run.exitStatus, 0);
  const Data& bytes = run.output;
  fixtures::MoverRecord record = fixtures::parseMoverRecord(bytes);
  ASSERT_TRUE(record.parsed) << bytes.size();
  EXPECT_EQ(record.pid, run.pid);
  EXPECT_FALSE(record.success);
  EXPECT_EQ(record.domain, kUnixErrorDomain);
  EXPECT_EQ(record.code, ENOMEM);
  EXPECT_EQ(record.description, "out of memory");
}

}  // namespace

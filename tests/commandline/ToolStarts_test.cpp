// A tool that cannot be started because the kernel refuses the process
// (a process limit) is a failure naming the reason, not an exit status.
#include "commandline/lib/Task.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "commandline/support/Fixtures.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

TEST(ToolStarts, AForkThatTheProcessLimitRefusesFailsTheRunWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  fixtures::ChildRun run = fixtures::runInChild([](int fd) {
    // A user no other process has, allowed no process beyond this one.
    struct rlimit none {0, 0};
    if (setgroups(0, nullptr) != 0 || setresgid(47048, 47048, 47048) != 0 || setresuid(47048, 47048, 47048) != 0 ||
        setrlimit(RLIMIT_NPROC, &none) != 0) {
      _exit(2);
    }
    Error error;
    std::optional<int> status = Task::run("/bin/true", {}, &error);
    std::string text = status ? "ran " + std::to_string(*status)
                              : error.domain() + " " + std::to_string(error.code()) + " " + error.description();
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
  });
  ASSERT_EQ(run.exitStatus, 0);
  const std::string text(run.output.begin(), run.output.end());
  EXPECT_EQ(text, std::string(kUnixErrorDomain) + " " + std::to_string(EAGAIN) + " fork: " + strerror(EAGAIN));
}

}  // namespace

// A tool that cannot be started because the kernel refuses the process
// (a process limit) is a failure naming the reason, not an exit status.
#include "commandline/lib/Task.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"

namespace {

TEST(ToolStarts, AForkThatTheProcessLimitRefusesFailsTheRunWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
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
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, std::string(kUnixErrorDomain) + " " + std::to_string(EAGAIN) + " fork: " + strerror(EAGAIN));
}

}  // namespace

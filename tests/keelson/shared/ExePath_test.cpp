/*
 * Checks finding the executable behind a process id, using real child processes as well as this
 * test's own process and its parent link. Children are reaped before the expectations run, so a
 * failed check leaves none behind.
 */
#include "keelson/shared/ExePath.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/shared/support/SystemTestFolder.h"

namespace {

// Resolves symbolic links, since /bin or sleep itself may be one, and gives an empty string on
// failure.
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : "";
}

TEST(ExePath, NamesTheExecutableOfAnotherProcess) {
  const std::string sleepPath = realPath("/bin/sleep");
  ASSERT_FALSE(sleepPath.empty());
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit ends the child without running the exit handlers copied
    // from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until exec is done the child still runs this test binary.
  std::optional<std::string> path;
  // Polls for up to about 2 seconds, 200 rounds of 10 ms, and leaves early once the path matches.
  for (int i = 0; i < 200; ++i) {
    path = ExePath::pathForPid(pid);
    if (path == sleepPath) break;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(path, sleepPath);
}

TEST(ExePath, OwnAndParentPaths) {
  std::optional<std::string> self = ExePath::pathOfExe();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, realPath("/proc/self/exe"));
  // A child's parent is this process.
  int status = systemtest::runInChild([&] { return ExePath::pathOfParentExe() == self ? 0 : 1; });
  EXPECT_EQ(status, 0);
}

TEST(ExePath, ProcessThatDoesNotExistGivesNothing) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);  // reaped: the id is free now
  EXPECT_EQ(ExePath::pathForPid(pid), std::nullopt);
  EXPECT_EQ(ExePath::pathForPid(0), std::nullopt);
  EXPECT_EQ(ExePath::pathForPid(-1), std::nullopt);
}

}  // namespace

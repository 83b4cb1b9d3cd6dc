// How the root programs run a system tool: in a session of its own, without
// a terminal, with /dev/null as its input, within a time bound, and with
// nothing it started left behind.
#include "commandline/lib/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commandline/support/Fixtures.h"
#include "keelson/shared/ErrorCodes.h"

using namespace fixtures;

namespace {

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folderTemplate[] = "/tmp/kiv-task.XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    folder_ = folderTemplate;
  }
  void TearDown() override { removeTree(folder_); }

  // The pid a script wrote to `name` in the folder.
  pid_t pidIn(const std::string& name) {
    return static_cast<pid_t>(atoi(readFile(folder_ + "/" + name).value_or("0").c_str()));
  }

  std::string folder_;
};

// True once the process has gone (or is a zombie no one has reaped yet).
bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    size_t paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(TaskTest, AToolRunsInASessionOfItsOwnWithoutTerminalOrInput) {
  // This test's own controlling terminal, when it has one, must not reach
  // the tool either: the checks hold whatever the test runs under.
  const std::string script =
      "set -- $(cat /proc/$$/stat)\n"
      "[ \"$6\" = \"$$\" ] || exit 3\n"   // session id: its own
      "[ \"$5\" = \"$$\" ] || exit 4\n"   // process group: its own
      "[ \"$7\" = 0 ] || exit 5\n"        // no controlling terminal
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 6\n"
      "( exec 3</dev/tty ) 2>/dev/null && exit 7\n"
      "exit 0\n";
  Error error;
  std::optional<int> status = Task::run("/bin/sh", {"-c", script}, &error);
  ASSERT_TRUE(status) << error.description();
  EXPECT_EQ(*status, 0);
}

TEST_F(TaskTest, AToolPastItsTimeBoundIsStoppedWithEverythingItStarted) {
  Task::Limits limits;
  limits.timeLimitSeconds = 1;
  Error error;
  auto begin = std::chrono::steady_clock::now();
  std::optional<int> status = Task::run(
      "/bin/sh", {"-c", "sleep 60 & echo $! > " + folder_ + "/child; trap '' TERM HUP INT; sleep 60; sleep 60"},
      limits, &error);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_FALSE(status);
  EXPECT_EQ(error.domain(), Task::errorDomain());
  EXPECT_EQ(error.code(), kErrorTimeout);
  EXPECT_EQ(error.description(), "/bin/sh did not end within 1 seconds and was stopped");
  pid_t child = pidIn("child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));
}

TEST_F(TaskTest, WhatAToolLeavesRunningEndsWithItAndDoesNotHoldUpItsRun) {
  Error error;
  auto begin = std::chrono::steady_clock::now();
  // The background sleep keeps the tool's output pipe open.
  std::optional<int> status =
      Task::run("/bin/sh", {"-c", "sleep 60 & echo $! > " + folder_ + "/child; exit 3"}, &error);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  ASSERT_TRUE(status) << error.description();
  EXPECT_EQ(*status, 3);
  pid_t child = pidIn("child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));

  // A tool that cannot be started is still told apart.
  status = Task::run(folder_ + "/missing", {}, &error);
  EXPECT_FALSE(status);
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
}

}  // namespace

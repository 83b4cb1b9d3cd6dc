// A restore beside another process that holds one of the target's cache
// locks (as a second restore with the same home does through a long
// listing, or one stopped mid-step): the wait is told to the parent once per
// status interval, a cancel in the answer ends the restore, and without one
// the restore ends at the retry bound with message 6 naming the lock file.
// Once the lock is free the same home restores bit-exact.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "keelson/io/support/LockHolder.h"
#include "keelson/remotefs/RemoteFS.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockStatus = "Waiting for another process to release the cache lock ";

using iotest::LockHolder;

class RetrieverCacheLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Documents";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/nested");
    fs::create_directories(home_);
    endtoend::writeSeededFile(source_ + "/note.txt", 1000, 1);
    endtoend::writeSeededFile(source_ + "/nested/photo.raw", 300000, 2, 5, 'x');
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.targetPath = root_ + "/target";
    options.home = home_;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    fixture_ = std::move(*r);
    // A status interval of one second.
    endtoend::writeHTTPTimeout(home_, 1);
    lockPath_ = home_ + "/Library/Kiv/Cache.noindex/" + fixture_.targetUUID + "/" + RemoteFS::kLockFileName;
    fs::create_directories(fs::path(lockPath_).parent_path());
  }

  RetrieverRun restore(const std::string& name, int retrySeconds, const std::string& cancelText = "") {
    const std::string destination = root_ + "/" + name + "/Documents";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(fixture_, source_), fixture_, destination, 3),
        record));
    RetrieverScript script;
    script.recordPath = record;
    script.cancelText = cancelText;
    script.timeoutSeconds = 60;
    script.extraEnv = {"HOME=" + home_, "KIV_TEST_RETRY_LIMIT_SECONDS=" + std::to_string(retrySeconds)};
    return bundle_.run(script);
  }

  static size_t lockStatuses(const RetrieverRun& run) {
    size_t n = 0;
    for (const RetrieverMessage& m : run.messages) n += m.type == 1 && m.text().rfind(kLockStatus, 0) == 0;
    return n;
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_, lockPath_;
  fixturebuilder::Result fixture_;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST_F(RetrieverCacheLock, AHeldLockIsToldACancelEndsTheWaitAndTheBoundEndsTheRestoreNamingTheLock) {
  LockHolder holder(lockPath_, /*create=*/true);
  ASSERT_TRUE(holder.locked());

  // The parent hears of the wait, naming the lock file, and its cancel ends
  // the restore.
  Clock::time_point start = Clock::now();
  RetrieverRun run = restore("cancelled", 120, kLockStatus);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(secondsSince(start), 15.0) << run.describe();
  ASSERT_GE(lockStatuses(run), 1u) << run.describe();
  for (const RetrieverMessage& m : run.messages) {
    if (m.type == 1 && m.text().rfind(kLockStatus, 0) == 0) {
      EXPECT_EQ(m.text().rfind(kLockStatus + lockPath_ + " (", 0), 0u) << m.text();
    }
  }
  const RetrieverMessage* failure = run.first(6);
  ASSERT_NE(failure, nullptr) << run.describe();
  ASSERT_GE(failure->fields.size(), 3u);
  EXPECT_EQ(failure->fields[1], "-7") << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();

  // Unanswered by a cancel, the wait ends at the retry bound, and with it
  // the restore: message 6 names the lock file.
  start = Clock::now();
  run = restore("bounded", 3);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(secondsSince(start), 20.0) << run.describe();
  EXPECT_GE(lockStatuses(run), 2u) << run.describe();
  failure = run.first(6);
  ASSERT_NE(failure, nullptr) << run.describe();
  ASSERT_GE(failure->fields.size(), 3u);
  EXPECT_EQ(failure->fields[0], "\"FlockFileErrorDomain\"") << run.describe();
  EXPECT_NE(failure->fields[2].find("failed to lock " + lockPath_ + ": another process has held it for "),
            std::string::npos)
      << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();

  // Once the other process lets go, the same home restores bit-exact.
  holder.letGo();
  run = restore("after", 60);
  endtoend::expectRestored(run, source_, root_ + "/after/Documents");
  EXPECT_EQ(lockStatuses(run), 0u) << run.describe();
}

/*
 * Exercises a lock that is tied to a file path and shuts out other processes as well as other lock
 * objects in the same one. Taking the lock creates missing folders and the lock file, gives them
 * the shared cache owner and mode 0777, and only then runs the caller's block. The tests follow
 * that path from creation through contention, reuse of a file kept open and refusal of links to
 * failures before the block. Waits are observed through a listener that a WaitScope puts in force
 * for the enclosing block. The fixture needs root, since the checks rest on files changing owner.
 */
#include "keelson/io/FlockFile.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/WaitListener.h"
#include "keelson/shared/WaitScope.h"
#include "keelson/io/support/LockHolder.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::lstatOf;

namespace {

constexpr uint32_t kUID = 12345;
constexpr uint32_t kGID = 23456;

class FlockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ASSERT_FALSE(tmp.path().empty());
    // The cache owner is state shared by the whole process, so TearDown sets it back to the user
    // running the tests.
    CacheOwnership::sharedCacheOwnership().setUID(kUID, kGID);
  }
  void TearDown() override { CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid()); }

  systemtest::ScratchFolder tmp;
  // This mask strips all rights of group and others: a folder made with mode 0777 would come out
  // as 0700. The 0777 the tests expect therefore has to be set apart from creation.
  systemtest::ScopedUmask mask{077};
};

using iotest::LockHolder;

TEST_F(FlockFileTest, CreatesFoldersAndLockFileForTheCacheOwnerAgainstUmask) {
  // Neither "cache" nor "cache/target" exists yet, so both levels must be made, and both are
  // checked below along with the file.
  const std::string path = tmp / "cache/target/items.db.lock";
  FlockFile lock(path);
  bool ran = false;
  Error error;
  ASSERT_TRUE(lock.lockAndExecute([&] { ran = true; }, &error)) << error.description();
  EXPECT_TRUE(ran);

  for (const std::string& folder : {tmp / "cache", tmp / "cache/target"}) {
    struct stat st = lstatOf(folder);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << folder;
    EXPECT_EQ(st.st_uid, kUID) << folder;
    EXPECT_EQ(st.st_gid, kGID) << folder;
  }
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kGID);
}

TEST_F(FlockFileTest, ExistingLockFileOfAnotherOwnerIsGivenTheCacheOwner) {
  const std::string path = tmp / "remotefs.lock";
  ASSERT_TRUE(systemtest::writeFile(path, "", 0600));
  // The ids 777 and 778 differ from both root and the cache owner, so the values found later can
  // only come from the lock call.
  ASSERT_EQ(chown(path.c_str(), 777, 778), 0);
  FlockFile lock(path);
  Error error;
  ASSERT_TRUE(lock.lockAndExecute([] {}, &error)) << error.description();
  struct stat st = lstatOf(path);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kGID);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(FlockFileTest, TryLockFailsWithCode2AndWaitingLockReturnsAfterRelease) {
  const std::string path = tmp / "packset.db.lock";
  {
    FlockFile create(path);
    ASSERT_TRUE(create.lockAndExecute([] {}, nullptr));
  }
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());

  FlockFile attempt(path);
  Error error;
  EXPECT_FALSE(attempt.tryLock(&error));
  EXPECT_EQ(error.domain(), "FlockFileErrorDomain");
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.description(),
            "failed to lock " + path + " because it was in use: " + strerror(EWOULDBLOCK));

  // These flags are read while the waiter thread still runs, so they are atomic. The plain result
  // and waitError are read only after the join.
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  bool result = false;
  Error waitError;
  std::thread waiter([&] {
    FlockFile waiting(path);
    result = waiting.lockAndExecute([&] { ran = true; }, &waitError);
    returned = true;
  });
  // The block cannot run while the other process holds the lock.
  usleep(100 * 1000);
  // The pause gives the waiter time to reach the lock. A waiter that starts late makes these two
  // checks weaker but cannot make them fail.
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(returned.load());
  holder.letGo();
  waiter.join();
  EXPECT_TRUE(result) << waitError.description();
  EXPECT_TRUE(ran.load());

  // Once released, a try-lock succeeds and holds the lock until unlock.
  FlockFile again(path);
  ASSERT_TRUE(again.tryLock(&error)) << error.description();
  // This second object is refused although it lives in the same process, so the lock belongs to
  // the open file and not to the process. Other tests rely on this to probe from inside a block.
  FlockFile other(path);
  EXPECT_FALSE(other.tryLock(nullptr));
  EXPECT_TRUE(again.unlock(&error));
  EXPECT_TRUE(other.tryLock(nullptr));
}

// Hears of lock waits: records the reports, cancels from the first one
// when told to.
class LockWaitListener : public WaitListener {
 public:
  explicit LockWaitListener(bool cancelAtFirstReport) : cancelAtFirstReport_(cancelAtFirstReport) {}
  // The error is set only when the wait is to end. Its own domain lets the test see that the lock
  // call hands this very error to its caller.
  bool waitShouldEnd(Error* error) override {
    if (!cancelled) return false;
    setError(error, Error("TestCancelDomain", kErrorAbortRequested, "cancel requested"));
    return true;
  }
  // The answer is true even when cancelling: the report only raises the flag, and the wait ends
  // when waitShouldEnd is next asked.
  bool waitIsLasting(const Status& status, Error*) override {
    reports.push_back(status);
    // Each report overwrites this time, so it marks the first one only where there is a single
    // report, which the test reading it asserts beforehand.
    firstReport = std::chrono::steady_clock::now();
    if (cancelAtFirstReport_) cancelled = true;
    return true;
  }
  void waitReachedLimit(const Status& status, const Error& error) override {
    limitReached.push_back(status);
    limitError = error;
  }

  std::vector<Status> reports;
  std::vector<Status> limitReached;
  Error limitError;
  std::chrono::steady_clock::time_point firstReport;
  std::atomic<bool> cancelled{false};

 private:
  const bool cancelAtFirstReport_;
};

TEST_F(FlockFileTest, ALockHeldElsewhereIsToldEndsOnACancelAndFailsAtTheBound) {
  const std::string path = tmp / "items.db.lock";
  {
    FlockFile create(path);
    ASSERT_TRUE(create.lockAndExecute([] {}, nullptr));
  }
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  for (bool keptOpen : {false, true}) {
    SCOPED_TRACE(keptOpen ? "kept open" : "opened for the use");
    FlockFile lock(path);
    // A file kept open from an earlier use is locked afresh.
    if (keptOpen) ASSERT_TRUE(lock.lockAndExecuteKeepingOpen([] {}, nullptr));
    // The holder can take the lock although the file may still be open from the use above, because
    // keeping the file open does not keep it locked.
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    // Takes the lock in the way this pass tests and also checks that the block did not run. It is
    // meant only for attempts made while the holder has the lock.
    auto take = [&](Error* error) {
      bool ran = false;
      const bool ok = keptOpen ? lock.lockAndExecuteKeepingOpen([&] { ran = true; }, error)
                               : lock.lockAndExecute([&] { ran = true; }, error);
      EXPECT_FALSE(ran);
      return ok;
    };

    // Told once the wait has lasted an interval; the cancel given in that
    // answer ends it within a second, with the listener's error.
    {
      LockWaitListener listener(true);
      // The limit of 60 seconds is far beyond the 2 seconds allowed below, so an early end can
      // only come from the cancel. The report is due after 0.5 seconds and the end less than 1
      // second later.
      WaitScope scope(&listener, /*statusIntervalSeconds=*/0.5, /*limitSeconds=*/60);
      const Clock::time_point start = Clock::now();
      Error error;
      EXPECT_FALSE(take(&error));
      // A single report shows that the cancel was noticed before another interval was reported.
      // This has to be an assertion, since reports[0] is read next.
      ASSERT_EQ(listener.reports.size(), 1u);
      EXPECT_EQ(listener.reports[0].kind, WaitListener::Kind::kLock);
      EXPECT_EQ(listener.reports[0].what, path);
      EXPECT_GE(listener.reports[0].seconds, 0.5);
      EXPECT_LT(since(listener.firstReport), 1.0);
      EXPECT_LT(since(start), 2.0);
      EXPECT_EQ(error.domain(), "TestCancelDomain");
      EXPECT_EQ(error.code(), kErrorAbortRequested);
    }
    // Without a cancel the wait ends at the scope's bound, with an error
    // that names the lock file, and the listener hears of it.
    {
      LockWaitListener listener(false);
      WaitScope scope(&listener, 0.5, /*limitSeconds=*/1.5);
      const Clock::time_point start = Clock::now();
      Error error;
      EXPECT_FALSE(take(&error));
      const double waited = since(start);
      EXPECT_GE(waited, 1.5);
      EXPECT_LT(waited, 2.5);
      // With an interval of 0.5 and a limit of 1.5 seconds, reports fall due at about 0.5 and 1.0.
      // One at 1.5 would meet the limit itself, so the count is only bounded from below.
      EXPECT_GE(listener.reports.size(), 2u);
      EXPECT_EQ(error.domain(), "FlockFileErrorDomain");
      EXPECT_EQ(error.code(), FlockFile::kErrorWaitLimit);
      // The text goes on with a measured time that varies from run to run, so only the part before
      // it is compared.
      EXPECT_EQ(error.description().rfind("failed to lock " + path + ": another process has held it for ", 0), 0u)
          << error.description();
      ASSERT_EQ(listener.limitReached.size(), 1u);
      // The listener and the caller must be given the same error text.
      EXPECT_EQ(listener.limitError.description(), error.description());
    }
    // Once the other process lets go, the lock is taken.
    holder.letGo();
    // A fresh listener shows that a free lock is taken without a report. The plain call is used on
    // both passes, so an object used in the kept-open way must also work like this.
    LockWaitListener listener(false);
    WaitScope scope(&listener, 0.5, 1.5);
    bool ran = false;
    Error error;
    EXPECT_TRUE(lock.lockAndExecute([&] { ran = true; }, &error)) << error.description();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(listener.reports.empty());
  }
}

TEST_F(FlockFileTest, KeptOpenLockExcludesOthersAndFollowsAReplacedFile) {
  const std::string path = tmp / "packsets/blobs.db.lock";
  FlockFile kept(path);
  Error error;
  // Each use holds the lock only while its block runs, also across uses of
  // the same open file.
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    bool othersShutOut = false;
    // A separate object tries the lock from inside the block. The flag starts as false, so the
    // check below also fails if the block never runs.
    ASSERT_TRUE(kept.lockAndExecuteKeepingOpen([&] { othersShutOut = !FlockFile(path).tryLock(nullptr); }, &error))
        << error.description();
    EXPECT_TRUE(othersShutOut);
    FlockFile after(path);
    EXPECT_TRUE(after.tryLock(nullptr));
  }

  // A process holding the lock keeps the next use waiting.
  {
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    std::atomic<bool> ran{false};
    // Only this thread touches the kept object until the join, so the object itself is not used
    // from two threads at once.
    std::thread user([&] { kept.lockAndExecuteKeepingOpen([&] { ran = true; }, nullptr); });
    usleep(100 * 1000);
    EXPECT_FALSE(ran.load());
    holder.letGo();
    user.join();
    EXPECT_TRUE(ran.load());
  }

  // Removed, or replaced by another file: the next use locks the file now at
  // the path (made again for the cache owner), not the one it held. (Once
  // the held one is closed, the new file may get its inode number.)
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The probe opens the path anew. Had the kept object locked the removed file, the probe would
  // find a free lock at the path and this flag would stay false.
  bool othersShutOut = false;
  ASSERT_TRUE(kept.lockAndExecuteKeepingOpen([&] { othersShutOut = !FlockFile(path).tryLock(nullptr); }, &error))
      << error.description();
  EXPECT_TRUE(othersShutOut);
  EXPECT_EQ(lstatOf(path).st_uid, kUID);

  ASSERT_EQ(unlink(path.c_str()), 0);
  // The replacement starts with mode 0600, so finding 0777 later shows that a swapped-in file gets
  // the same treatment as a newly created one.
  ASSERT_TRUE(systemtest::writeFile(path, "", 0600));
  // The flag is still true from the previous use and must be cleared, or a block that did not run
  // would pass unseen.
  othersShutOut = false;
  ASSERT_TRUE(kept.lockAndExecuteKeepingOpen([&] { othersShutOut = !FlockFile(path).tryLock(nullptr); }, &error))
      << error.description();
  EXPECT_TRUE(othersShutOut);
  EXPECT_EQ(lstatOf(path).st_mode & 07777, 0777u);

  // A hard link put in its place is refused as on a first open.
  const std::string other = tmp / "other";
  ASSERT_TRUE(systemtest::writeFile(other, "keep", 0600));
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
  bool ran = false;
  EXPECT_FALSE(kept.lockAndExecuteKeepingOpen([&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_EQ(error.code(), FlockFile::kErrorNotAPlainFile);
  // Both names share one inode, so a change of owner through the lock path would show here. The
  // file must be refused before that change.
  EXPECT_EQ(lstatOf(other).st_uid, 0u);
}

TEST_F(FlockFileTest, SymlinkAtLockPathLeavesTargetUntouched) {
  const std::string target = tmp / "secret";
  ASSERT_TRUE(systemtest::writeFile(target, "keep", 0600));
  const std::string path = tmp / "items.db.lock";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

  FlockFile lock(path);
  bool ran = false;
  Error error;
  EXPECT_FALSE(lock.lockAndExecute([&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  // ELOOP is what open gives when told not to follow a link at the end of the path. The target was
  // made by root with mode 0600, so the checks below would show any change of owner or mode.
  EXPECT_EQ(error.code(), ELOOP);
  EXPECT_EQ(error.description(),
            "failed to open lock file " + path + ": " + strerror(ELOOP));

  struct stat st = lstatOf(target);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(systemtest::readFile(target), "keep");
}

TEST_F(FlockFileTest, HardLinkAtLockPathLeavesOtherFileUntouched) {
  const std::string other = tmp / "other";
  ASSERT_TRUE(systemtest::writeFile(other, "keep", 0600));
  const std::string path = tmp / "items.db.lock";
  // A hard link opens like any regular file, so no system error gives it away as a symlink does.
  // The refusal therefore carries the lock's own error domain.
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);

  FlockFile lock(path);
  bool ran = false;
  Error error;
  EXPECT_FALSE(lock.lockAndExecute([&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_EQ(error.domain(), "FlockFileErrorDomain");
  EXPECT_EQ(error.code(), -1);
  struct stat st = lstatOf(other);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FlockFileTest, RefusedOwnerChangeFailsBeforeTheBlockRuns) {
  // An unprivileged process cannot give a lock file to another owner.
  const std::string folder = tmp / "shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir is subject to the umask of 077 and leaves 0700. chmod is not, and without it the
  // unprivileged child could not create the lock file here.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string path = folder + "/items.db.lock";
  // Dropping root cannot be undone, so this runs in a child process. Each step returns its own
  // number, which the parent sees as the status: 13, for example, means a wrong error domain or
  // code.
  int status = systemtest::runInChild([&] {
    // The group goes first, because a process that has already given up root may no longer change
    // it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    CacheOwnership::sharedCacheOwnership().setUID(kUID, kGID);
    FlockFile lock(path);
    bool ran = false;
    Error error;
    if (lock.lockAndExecute([&] { ran = true; }, &error)) return 11;
    if (ran) return 12;
    if (error.domain() != kUnixErrorDomain || error.code() != EPERM) return 13;
    std::string expected = "chown(" + path + ", 12345, 23456): " + strerror(EPERM);
    if (error.description() != expected) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(FlockFileTest, MissingParentThatCannotBeCreatedFailsWithItsError) {
  // A regular file stands where a folder is needed, so the parent cannot be created even by root,
  // whom permissions would not stop.
  const std::string file = tmp / "file";
  ASSERT_TRUE(systemtest::writeFile(file, ""));
  FlockFile lock(file + "/sub/x.lock");
  bool ran = false;
  Error error;
  EXPECT_FALSE(lock.lockAndExecute([&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace

/*
 * Checks code that grants, removes and detects root ownership together with the set-user-ID bit
 * (04000) on an executable. The fixture needs root, because the tests create files for chosen
 * owners in a scratch folder. Results are read back with lstat, so that a link is never mistaken
 * for its target. One test drops root in a child process to see the refusal an ordinary user gets.
 */
#include "keelson/shared/StickyBit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::lstatOf;

namespace {

class StickyBitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test goes on to a chown that
    // must fail.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ASSERT_FALSE(tmp.path().empty());
  }

  std::string makeFile(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    std::string path = tmp / name;
    EXPECT_TRUE(systemtest::writeFile(path, "#!/bin/sh\n"));
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    // The mode is set after the owner because chown can clear the set-user-ID bit; the other order
    // could turn 04755 into 0755. An explicit chmod also makes the mode independent of the umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  systemtest::ScratchFolder tmp;
};

TEST_F(StickyBitTest, IsSetOnlyForRootOwnerWithSetUserIDBit) {
  struct Case {
    const char* name;
    uid_t uid;
    mode_t mode;
    bool expected;
  } cases[] = {
      {"root-04711", 0, 04711, true},
      {"root-04000", 0, 04000, true},
      {"user-04755", 501, 04755, false},
      {"root-0755", 0, 0755, false},
      {"root-02755", 0, 02755, false},
  };
  for (const Case& c : cases) {
    std::string path = makeFile(c.name, c.uid, 0, c.mode);
    EXPECT_EQ(StickyBit::isStickyBitAndRootOwnershipSetOnExe(path), c.expected) << c.name;
  }
  EXPECT_FALSE(StickyBit::isStickyBitAndRootOwnershipSetOnExe(tmp / "missing"));
  // A link is examined itself, not its set-user-ID root target.
  std::string target = makeFile("target", 0, 0, 04755);
  ASSERT_EQ(symlink(target.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_FALSE(StickyBit::isStickyBitAndRootOwnershipSetOnExe(tmp / "link"));
}

TEST_F(StickyBitTest, SetGivesRootOwnershipAndMode04755) {
  std::string path = makeFile("retriever", 501, 20, 0644);
  Error error;
  ASSERT_TRUE(StickyBit::setStickyBitAndRootOwnershipOnExe(path, &error)) << error.description();
  struct stat st = lstatOf(path);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_TRUE(StickyBit::isStickyBitAndRootOwnershipSetOnExe(path));
}

TEST_F(StickyBitTest, ClearSetsMode0755AndKeepsOwner) {
  std::string path = makeFile("kiv_updater", 501, 20, 04755);
  Error error;
  ASSERT_TRUE(StickyBit::clearStickyBitOnExe(path, &error)) << error.description();
  struct stat st = lstatOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
}

TEST_F(StickyBitTest, ClearOfMissingPathFillsTheError) {
  std::string path = tmp / "missing";
  Error error;
  EXPECT_FALSE(StickyBit::clearStickyBitOnExe(path, &error));
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.description(),
            "lchmod(" + path + ") error " + std::to_string(ENOENT) + ": " + strerror(ENOENT));
}

TEST_F(StickyBitTest, LinkAtPathNeverChangesItsTarget) {
  std::string target = makeFile("real", 501, 20, 0644);
  std::string link = tmp / "retriever";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  Error error;
  EXPECT_FALSE(StickyBit::setStickyBitAndRootOwnershipOnExe(link, &error));
  // The error names the permission step, so the change of ownership before it had already passed.
  // The target must still show 501:20, which proves that this step did not follow the link either.
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  EXPECT_EQ(error.description(), "failed to change permissions of " + link +
                                     " to S_ISUID: " + strerror(EOPNOTSUPP));
  EXPECT_FALSE(StickyBit::clearStickyBitOnExe(link, nullptr));

  struct stat st = lstatOf(target);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StickyBitTest, WithoutTheRightToChangeOwnerFailsFirstAndLeavesMode) {
  // The child gives up root before it creates its file, so the folder must be writable for
  // everyone.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  std::string path = tmp / "helper";
  int status = systemtest::runInChild([&] {
    // The group goes first: once the user ID is no longer root, setgid would be refused. The
    // distinct return values tell the parent which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (!systemtest::writeFile(path, "x", 0700) || chmod(path.c_str(), 0700) != 0) return 11;
    Error error;
    if (StickyBit::setStickyBitAndRootOwnershipOnExe(path, &error)) return 12;
    if (error.code() != EPERM) return 13;
    if (error.description() !=
        "failed to change ownership of " + path + " to 0:0: " + strerror(EPERM)) {
      return 14;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  struct stat st = lstatOf(path);
  EXPECT_EQ(st.st_uid, 65534u);
  // An unchanged mode shows that the permission step never ran. Were it first, the child, who owns
  // the file, could have left it set-user-ID under its own account.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace

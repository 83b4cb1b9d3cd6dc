#include "keelson/shared/UserLibrary.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "keelson/shared/CacheOwnership.h"
#include "keelson/io/FlockFile.h"
#include "keelson/shared/support/SystemTestFolder.h"
#include "repo/ValidatedSHA1sDB.h"

namespace {

constexpr const char* kTargetUUID = "7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607";

TEST(UserLibrary, FoldersUnderTheHomeFolder) {
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(UserLibrary::kivUserLibraryPath(), "/home/tester/Library/Kiv");
  EXPECT_EQ(UserLibrary::kivCachePath(), "/home/tester/Library/Kiv/Cache.noindex");
  setenv("HOME", "/home/tester/", 1);
  EXPECT_EQ(UserLibrary::kivUserLibraryPath(), "/home/tester/Library/Kiv");
  setenv("HOME", "/", 1);
  EXPECT_EQ(UserLibrary::kivUserLibraryPath(), "/Library/Kiv");
  EXPECT_EQ(UserLibrary("/some/where").path(), "/some/where");
}

// Lock files and a cache database in the cache folder of a home that is a
// symbolic link, while its "Library" does not exist yet.
TEST(UserLibrary, CachesAndLockFilesUnderALinkedHome) {
  systemtest::ScratchFolder tmp;
  ASSERT_EQ(mkdir((tmp / "real-home").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "real-home").c_str(), (tmp / "home").c_str()), 0);
  setenv("HOME", (tmp / "home").c_str(), 1);
  CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid());

  const std::string lockPath = UserLibrary::kivCachePath() + "/" + kTargetUUID + "/remotefs.lock";
  FlockFile lock(lockPath);
  bool ran = false;
  Error error;
  EXPECT_TRUE(lock.lockAndExecute([&] { ran = true; }, &error)) << error.description();
  EXPECT_TRUE(ran);

  auto db = ValidatedSHA1sDB::create(kTargetUUID, &error);
  ASSERT_TRUE(db) << error.description();
  const std::string sha1(40, 'a');
  EXPECT_TRUE(db->setLastValidatedDate(Date(1000), sha1, &error)) << error.description();
  EXPECT_EQ(db->lastValidatedDateForSHA1(sha1, &error), Date(1000));

  const std::string cache = tmp / "real-home/Library/Kiv/Cache.noindex";
  EXPECT_TRUE(S_ISREG(systemtest::lstatOf(cache + "/" + kTargetUUID + "/remotefs.lock").st_mode));
  EXPECT_TRUE(S_ISREG(systemtest::lstatOf(cache + "/" + kTargetUUID + "/validated_sha1s.db").st_mode));
}

// A root run given another user's home whose "Library" is that user's link
// to a root-only folder: the lock file and the database are refused and
// nothing appears in that folder.
TEST(UserLibrary, RootDoesNotFollowAnotherUsersLibraryLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own links of another user";
  systemtest::ScratchFolder tmp;
  const std::string rootOnly = tmp / "rootonly";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "home").c_str(), 0755), 0);
  ASSERT_EQ(symlink(rootOnly.c_str(), (tmp / "home/Library").c_str()), 0);
  ASSERT_EQ(lchown((tmp / "home/Library").c_str(), 4242, 4343), 0);
  // The levels a previous run of root's own may have left there.
  std::filesystem::create_directories(rootOnly + "/Kiv/Cache.noindex/" + kTargetUUID);
  setenv("HOME", (tmp / "home").c_str(), 1);
  CacheOwnership::sharedCacheOwnership().setUID(4242, 4343);

  Error error;
  FlockFile lock(UserLibrary::kivCachePath() + "/" + kTargetUUID + "/remotefs.lock");
  bool ran = false;
  EXPECT_FALSE(lock.lockAndExecute([&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_EQ(error.code(), ELOOP) << error.description();
  EXPECT_EQ(ValidatedSHA1sDB::create(kTargetUUID, &error), nullptr);
  CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid());

  EXPECT_TRUE(std::filesystem::is_empty(rootOnly + "/Kiv/Cache.noindex/" + kTargetUUID));
  struct stat st = systemtest::lstatOf(rootOnly + "/Kiv/Cache.noindex");
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(CacheOwnership, StartsAsRealIdsAndIsReplacedWhole) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  EXPECT_EQ(&owner, &CacheOwnership::sharedCacheOwnership());
  EXPECT_EQ(owner.uid(), getuid());
  EXPECT_EQ(owner.gid(), getgid());
  owner.setUID(4294967294u, 501);
  EXPECT_EQ(owner.uid(), 4294967294u);
  EXPECT_EQ(owner.gid(), 501u);
}

}  // namespace

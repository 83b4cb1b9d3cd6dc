#include "keelson/shared/UserLibrary.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/shared/CacheOwnership.h"

namespace {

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

/*
 * Exercises a cache that ties objects to file paths and gives them back only while the file's
 * modification time equals the one seen when caching. The fixture makes a temporary directory for
 * each test and removes it afterwards; the tests create real files there, because the cache takes
 * the times from disk. One test covers touched, deleted and absent files and explicit removal, the
 * other the order of eviction.
 */
#include "keelson/filecache/FileCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kiv-filecache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << name;
    return path;
  }
  // Sets the file's modification time to a fixed second and nanosecond.
  void setTime(const std::string& path, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string dir;
};

TEST_F(FileCacheTest, EntriesLiveWhileTheFileTimeIsUnchanged) {
  FileCache cache(4);
  std::string a = file("a");
  setTime(a, 1000, 5);
  auto value = std::make_shared<int>(42);
  cache.cacheObject(value, a);
  EXPECT_EQ(cache.cachedObjectForPath(a), value);
  // Touched: same content, new time (only the nanoseconds differ).
  setTime(a, 1000, 6);
  EXPECT_EQ(cache.cachedObjectForPath(a), nullptr);
  // Putting the old time back tells a dropped entry from one that merely failed the comparison.
  setTime(a, 1000, 5);
  EXPECT_EQ(cache.cachedObjectForPath(a), nullptr);  // the entry was dropped

  cache.cacheObject(value, a);
  fs::remove(a);
  EXPECT_EQ(cache.cachedObjectForPath(a), nullptr);  // deleted: none, entry kept
  // The new content is longer, yet the entry is found: the time decides, not the size.
  std::ofstream(a) << "again";
  setTime(a, 1000, 5);
  EXPECT_EQ(cache.cachedObjectForPath(a), value);

  cache.cacheObject(value, dir + "/missing");  // nothing cached
  EXPECT_EQ(cache.cachedObjectForPath(dir + "/missing"), nullptr);
  cache.removeCachedObjectForPath(a);
  EXPECT_EQ(cache.cachedObjectForPath(a), nullptr);
}

TEST_F(FileCacheTest, FullCacheEvictsThePathCachedLongestAgo) {
  FileCache cache(2);
  std::string a = file("a"), b = file("b"), c = file("c");
  auto va = std::make_shared<int>(1), vb = std::make_shared<int>(2), vc = std::make_shared<int>(3);
  cache.cacheObject(va, a);
  cache.cacheObject(vb, b);
  // Eviction by last use would drop b below instead of a.
  cache.cachedObjectForPath(a);  // reading saves nothing from eviction
  cache.cacheObject(vc, c);
  EXPECT_EQ(cache.cachedObjectForPath(a), nullptr);
  EXPECT_EQ(cache.cachedObjectForPath(b), vb);
  EXPECT_EQ(cache.cachedObjectForPath(c), vc);
}

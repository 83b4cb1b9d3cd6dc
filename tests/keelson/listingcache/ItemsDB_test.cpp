/*
 * Exercises ItemsDB, which takes a target UUID with each call and passes the work to that target's
 * own database under the cache folder. Each test gets a fresh temporary cache folder from the
 * fixture, builds a registry on it, and checks results through the registry and by looking at the
 * file directly. Two tests fork a child that acts on the same file from outside, one while holding
 * the lock file and one by deleting the database. The last shares one registry among threads.
 */
#include "keelson/listingcache/ItemsDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "keelson/io/FlockFile.h"
#include "keelson/listingcache/support/ListingCacheFixtures.h"
#include "keelson/shared/ErrorCodes.h"

using namespace listingcache_test;
namespace fs = std::filesystem;

namespace {

Item file(const std::string& name, uint64_t size) {
  Item item;
  item.setName(name);
  item.setFileSize(size);
  return item;
}

// Waits for the child and returns its exit status (-1 when it did not exit).
int waitForChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

class ItemsDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = makeTempFolder();
    // A fatal failure here keeps the test body from running; with an empty cache name, dbPath
    // would point at the root of the file system.
    ASSERT_FALSE(cache.empty());
    dbPath = cache + "/" + kTargetUUID + "/items.db";
  }
  void TearDown() override { removeTree(cache); }
  std::unique_ptr<ItemsDB> registry() { return std::make_unique<ItemsDB>(cache, nullptr); }

  std::string cache;
  std::string dbPath;
};

TEST_F(ItemsDBTest, ForwardsToTheTargetsDatabase) {
  auto db = registry();
  Error error;
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a", kTargetUUID, &error), false);
  ASSERT_TRUE(db->setItemsByName({{"f", file("f", 3)}}, "/a", kTargetUUID, &error)) << error.description();
  EXPECT_EQ(db->itemAtPath("/a/f", kTargetUUID, &error)->fileSize(), 3u);
  std::optional<Item> previous;
  // Adding under a cached name is refused and hands back the cached entry, still 3 bytes; only
  // addOrReplaceItem below changes it to 4.
  EXPECT_FALSE(db->addItem(file("f", 4), "/a", kTargetUUID, &previous, &error));
  EXPECT_EQ(error.code(), kErrorItemExists);
  EXPECT_EQ(previous->fileSize(), 3u);
  ASSERT_TRUE(db->addOrReplaceItem(file("f", 4), "/a", kTargetUUID, &error));
  // /b must be loaded, even with an empty listing, before an entry can be moved into it.
  ASSERT_TRUE(db->setItemsByName({}, "/b", kTargetUUID, &error));
  ASSERT_TRUE(db->moveItem(file("g", 4), "f", "/a", "/b", kTargetUUID, &error));
  EXPECT_EQ(db->itemsByNameInDirectory("/b", kTargetUUID, &error)->count("g"), 1u);
  ASSERT_TRUE(db->clearReferenceCountsForTargetUUID(kTargetUUID, &error));
  ASSERT_TRUE(db->setReferenceCountOfFileAtPath("/b/g", kTargetUUID, &error));
  // /b/g is the only file left and it is marked, so its 4 bytes are the whole total and no path is
  // unreferenced.
  EXPECT_EQ(db->totalSizeOfReferencedFilesInDirectory("/", kTargetUUID, &error), 4u);
  EXPECT_TRUE(db->pathsOfUnreferencedFilesInDirectory("/", kTargetUUID, &error)->empty());
  ASSERT_TRUE(db->removeItemWithName("g", "/b", kTargetUUID, &error));
  ASSERT_TRUE(db->clearItemsByNameInDirectory("/", kTargetUUID, &error));
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/b", kTargetUUID, &error), false);

  // A database that cannot be opened fails every call, and is tried again next time.
  EXPECT_FALSE(db->itemAtPath("/a/f", "not-a-uuid", &error));
  EXPECT_EQ(error.domain(), "ItemsDBErrorDomain");

  ASSERT_TRUE(db->destroyForTargetUUID(kTargetUUID, &error));
  EXPECT_FALSE(fs::exists(dbPath));
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a", kTargetUUID, &error), false);  // a new, empty one
  EXPECT_TRUE(fs::exists(dbPath));
}

TEST_F(ItemsDBTest, AnotherProcessHoldingTheLockMakesCallsWait) {
  auto db = registry();
  Error error;
  // The child's INSERT statements need the tables this call makes.
  ASSERT_EQ(db->cacheIsLoadedForDirectory("/a", kTargetUUID, &error), false);  // creates the file
  int locked[2];
  ASSERT_EQ(pipe(locked), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(locked[0]);
    FlockFile lock(dbPath + ".lock");
    // _exit keeps the child from running the parent's exit handlers and fixture cleanup; each
    // failing step has its own status.
    if (!lock.lockWithBlockUntilAvailable(true, nullptr)) _exit(2);
    if (write(locked[1], "L", 1) != 1) _exit(3);
    // While the lock is held, this process changes the database (with a
    // connection of its own) and only then lets go.
    usleep(300 * 1000);
    bool ok = execSQL(dbPath, "INSERT INTO loaded_directories VALUES ('/a');"
                              "INSERT INTO items (path, slashed_directory, name, file_size) "
                              "VALUES ('/a/f', '/a/', 'f', 77)");
    lock.unlock(nullptr);
    _exit(ok ? 0 : 4);
  }
  // With the parent's write end closed, read returns 0 if the child dies early instead of blocking
  // forever.
  close(locked[1]);
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  close(locked[0]);
  // Blocks until the other process has written and released the lock.
  auto item = db->itemAtPath("/a/f", kTargetUUID, &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(item->fileSize(), 77u);
  EXPECT_EQ(waitForChild(pid), 0);
}

TEST_F(ItemsDBTest, AfterAnotherProcessDeletesTheFileTheNextCallStartsEmpty) {
  auto db = registry();
  Error error;
  ASSERT_TRUE(db->setItemsByName({{"f", file("f", 1)}}, "/a", kTargetUUID, &error));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child builds its own registry because an SQLite connection must not be carried across a
    // fork.
    ItemsDB other(cache, nullptr);
    _exit(other.destroyForTargetUUID(kTargetUUID, nullptr) ? 0 : 1);
  }
  ASSERT_EQ(waitForChild(pid), 0);
  EXPECT_FALSE(fs::exists(dbPath));
  EXPECT_FALSE(db->itemAtPath("/a/f", kTargetUUID, &error));
  // "Not loaded" rather than "not found" shows that the answer comes from a new file, not from the
  // deleted one.
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_TRUE(fs::exists(dbPath));
  ASSERT_TRUE(db->setItemsByName({{"g", file("g", 2)}}, "/a", kTargetUUID, &error));
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM items"), 1);  // written to the new file
}

TEST_F(ItemsDBTest, ThreadsShareOneRegistry) {
  auto db = registry();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string folder = "/t" + std::to_string(t);
        std::string name = "f" + std::to_string(i);
        Error error;
        // Each thread keeps to its own folder, /t0 to /t3, so no other thread's listing can
        // replace the entry between the store and the lookup.
        if (!db->setItemsByName({{name, file(name, i)}}, folder, kTargetUUID, &error) ||
            !db->itemAtPath(folder + "/" + name, kTargetUUID, &error)) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

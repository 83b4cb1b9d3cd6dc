/*
 * Exercises a deleter that removes a map of files through worker threads, using an in-memory item
 * store that records its calls. Building the deleter is enough to get the work done;
 * waitForCompletion or the destructor then waits for it. Each test therefore waits first and only
 * afterwards looks at the recorded calls, the remaining files and the captured log.
 */
#include "keelson/remotefs/ItemFSFileDeleter.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/remotefs/support/MemoryItemFS.h"
#include "keelson/shared/StringFormat.h"

namespace {

// A folder /d holding `count` files f00, f01, ...; returns them by path
// with the Items the adapter lists.
ItemFSFileDeleter::ItemsByPath makeFiles(MemoryItemFS& fs, int count) {
  std::string folder = fs.addFolder(MemoryItemFS::kRootId, "d");
  for (int i = 0; i < count; i++) fs.addFile(folder, stringWithFormat("f%02d", i), "x");
  Item folderItem;
  folderItem.setItemId(folder);
  auto items = fs.itemsByNameInDirectoryItem(&folderItem, "/d", nullptr, nullptr, nullptr);
  ItemFSFileDeleter::ItemsByPath byPath;
  for (const auto& [name, item] : *items) byPath["/d/" + name] = item;
  // Drops the calls made by the setup, so the tests count deletions only.
  fs.clearCalls();
  return byPath;
}

}  // namespace

TEST(ItemFSFileDeleterTest, EmptyMapEndsAtOnceWithEveryWorkerStartedAndFinished) {
  LogCapture log;
  MemoryItemFS fs;
  {
    // The deleter is destroyed before the log is read, so that the exit lines of all five workers
    // can be counted.
    ItemFSFileDeleter deleter(fs, {}, nullptr);
    deleter.waitForCompletion();
  }
  EXPECT_TRUE(fs.calls().empty());
  EXPECT_EQ(log.count("file item delete worker thread started"), 5u);
  EXPECT_EQ(log.count("file delete worker thread exiting"), 5u);
  EXPECT_EQ(log.count("finished deleting 0 files"), 1u) << log.all();
}

TEST(ItemFSFileDeleterTest, OneFileIsDeletedOnce) {
  LogCapture log;
  MemoryItemFS fs;
  auto files = makeFiles(fs, 1);
  ItemFSFileDeleter deleter(fs, files, nullptr);
  deleter.waitForCompletion();
  EXPECT_EQ(fs.calls(), std::vector<std::string>{"rmfile /d/f00"});
  EXPECT_FALSE(fs.existsAtPath("/d/f00"));
  EXPECT_EQ(log.count("finished deleting 1 file"), 1u);
  // The text "1 file" is also contained in "1 files", so the plural has to be ruled out
  // separately.
  EXPECT_EQ(log.count("finished deleting 1 files"), 0u);
}

TEST(ItemFSFileDeleterTest, AFailedDeletionIsLoggedAndTheOthersGoOn) {
  LogCapture log;
  MemoryItemFS fs;
  auto files = makeFiles(fs, 23);
  fs.failNext("rmfile /d/f07", Error(MemoryItemFS::kErrorDomain, -1, "refused"));
  ItemFSFileDeleter deleter(fs, files, nullptr);
  deleter.waitForCompletion();
  // The refused call is counted too: 23 calls for 23 files mean that it was not tried again and
  // that no other file was skipped.
  EXPECT_EQ(fs.calls().size(), 23u);
  for (const auto& [path, item] : files) {
    EXPECT_EQ(fs.existsAtPath(path), path == "/d/f07") << path;
  }
  EXPECT_EQ(log.count("error deleting /d/f07: refused"), 1u) << log.all();
}

TEST(ItemFSFileDeleterTest, DestructionWithoutWaitingStillFinishesTheWork) {
  MemoryItemFS fs;
  auto files = makeFiles(fs, 12);
  { ItemFSFileDeleter deleter(fs, files, nullptr); }
  // Reading the store here relies on the destructor having waited for the workers.
  EXPECT_EQ(fs.calls().size(), 12u);
  EXPECT_FALSE(fs.existsAtPath("/d/f11"));
}

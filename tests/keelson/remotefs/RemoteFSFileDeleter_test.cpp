/*
 * Runs the file deleter over an in-memory file system and checks what it reports, what it logs and
 * what is left afterwards. The fixture hands the adapter to a RemoteFS and keeps a raw pointer,
 * through which the tests add files, inject failures and look for survivors. Deletion starts with
 * the deleter's construction and runs on worker threads, so the tests call waitForCompletion()
 * before reading the delegate, the log or the file system.
 */
#include "keelson/remotefs/RemoteFSFileDeleter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/remotefs/RemoteFS.h"
#include "keelson/remotefs/support/MemoryItemFS.h"
#include "keelson/remotefs/support/RemoteFSTestSupport.h"
#include "keelson/shared/StringFormat.h"

using namespace remotefs_test;

namespace {

// Records every progress call, checks that the path just handed out still
// exists (it is reported before it is deleted), and refuses at one index.
class RecordingDeleteDelegate : public DeleteDelegate {
 public:
  // The default refuseAt of 0 means no refusal, because the reported indexes start at 1.
  RecordingDeleteDelegate(const MemoryItemFS& fs, std::vector<std::string> paths,
                          uint64_t refuseAt = 0)
      : fs_(fs), paths_(std::move(paths)), refuseAt_(refuseAt) {}
  bool willDelete(uint64_t, Error*) override { return true; }
  bool didDelete(uint64_t index, uint64_t total, Error* error) override {
    // Reports come from the deleter's workers, so the vector and the flag change under the lock.
    // The tests read them without it, which is sound only after waitForCompletion().
    std::lock_guard<std::mutex> guard(lock_);
    calls.emplace_back(index, total);
    // The index is 1-based: index 3 belongs to paths_[2]. The range check keeps a wrong index from
    // reading outside the vector; calls still records it for the test to see.
    if (index >= 1 && index <= paths_.size() && !fs_.existsAtPath(paths_[index - 1])) {
      existedWhenReported = false;
    }
    if (index == refuseAt_) {
      setError(error, Error(MemoryItemFS::kErrorDomain, -1, "stop here"));
      return false;
    }
    return true;
  }
  void didFinishDeleting(uint64_t) override {}

  std::vector<std::pair<uint64_t, uint64_t>> calls;
  bool existedWhenReported = true;

 private:
  std::mutex lock_;
  const MemoryItemFS& fs_;
  const std::vector<std::string> paths_;
  const uint64_t refuseAt_;
};

class RemoteFSFileDeleterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adapter = std::make_unique<MemoryItemFS>(MemoryItemFS::Flags{false, true, true, false});
    // Taken before the move below, which empties the unique_ptr. RemoteFS owns the adapter from
    // then on, so this pointer is valid only as long as remoteFS is.
    fs = adapter.get();
    remoteFS = std::make_unique<RemoteFS>(std::move(adapter), kTargetUUID, cache.itemsDB(),
                                          cache.cachePath());
    // The cache folder and lock file exist before the workers start, as
    // they do when RemoteFS runs a deleter (it collects the paths under the
    // lock first): the workers then never race to create them.
    ASSERT_TRUE(remoteFS->clearReferenceCounts(nullptr));
  }
  std::vector<std::string> makeFiles(int count) {
    std::string folder = fs->addFolder(MemoryItemFS::kRootId, "d");
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
      std::string name = stringWithFormat("f%02d", i);
      fs->addFile(folder, name, "x");
      paths.push_back("/d/" + name);
    }
    return paths;
  }

  // Declared before remoteFS and so destroyed after it, because RemoteFS works on this object's
  // items database.
  TempCache cache;
  MemoryItemFS* fs = nullptr;
  std::unique_ptr<RemoteFS> remoteFS;
};

}  // namespace

TEST_F(RemoteFSFileDeleterTest, EmptyListEndsAtOnce) {
  LogCapture log;
  RecordingDeleteDelegate delegate(*fs, {});
  RemoteFSFileDeleter deleter(*remoteFS, {}, kTargetUUID, &delegate, nullptr);
  deleter.waitForCompletion();
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_TRUE(fs->calls().empty());
  // The five workers start and exit even when there is nothing to hand out.
  EXPECT_EQ(log.count("file delete worker thread started"), 5u);
  EXPECT_EQ(log.count("file delete worker thread exiting"), 5u);
  EXPECT_EQ(log.count("finished deleting 0 paths"), 1u) << log.all();
}

TEST_F(RemoteFSFileDeleterTest, OnePathIsReportedAsOneOfOneBeforeItIsDeleted) {
  LogCapture log;
  auto paths = makeFiles(1);
  RecordingDeleteDelegate delegate(*fs, paths);
  RemoteFSFileDeleter deleter(*remoteFS, paths, kTargetUUID, &delegate, nullptr);
  deleter.waitForCompletion();
  EXPECT_EQ(delegate.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
  EXPECT_TRUE(delegate.existedWhenReported);
  EXPECT_FALSE(fs->existsAtPath("/d/f00"));
  EXPECT_EQ(log.count("finished deleting 1 path"), 1u);
  // Rules out the plural wording for a count of one.
  EXPECT_EQ(log.count("finished deleting 1 paths"), 0u);
}

TEST_F(RemoteFSFileDeleterTest, ARefusalAtTheThirdPathStopsTheHandOut) {
  LogCapture log;
  auto paths = makeFiles(12);
  RecordingDeleteDelegate delegate(*fs, paths, 3);
  RemoteFSFileDeleter deleter(*remoteFS, paths, kTargetUUID, &delegate, nullptr);
  deleter.waitForCompletion();
  EXPECT_EQ(delegate.calls.size(), 3u);
  for (size_t i = 0; i < paths.size(); i++) {
    // The refusal at index 3 comes before that path's deletion, so only paths[0] and paths[1] go;
    // /d/f02 to /d/f11 stay.
    EXPECT_EQ(fs->existsAtPath(paths[i]), i >= 2) << paths[i];
  }
  EXPECT_EQ(log.count("deleteDelegate returned error: stop here"), 1u) << log.all();
}

TEST_F(RemoteFSFileDeleterTest, AFailedDeletionIsLoggedAndTheOthersAreDeleted) {
  LogCapture log;
  auto paths = makeFiles(9);
  // The failure is keyed by the text of the adapter call, so it hits this path whichever worker
  // takes it.
  fs->failNext("rmfile /d/f04", Error(MemoryItemFS::kErrorDomain, -1, "refused"));
  RemoteFSFileDeleter deleter(*remoteFS, paths, kTargetUUID, nullptr, nullptr);
  deleter.waitForCompletion();
  for (const std::string& path : paths) EXPECT_EQ(fs->existsAtPath(path), path == "/d/f04");
  EXPECT_EQ(log.count("error deleting /d/f04: refused"), 1u) << log.all();
}

TEST_F(RemoteFSFileDeleterTest, AlreadyDeletedPathsCountAsDeleted) {
  LogCapture log;
  auto paths = makeFiles(3);
  // This path was not added to the file system, yet its deletion must not log an error.
  paths.push_back("/d/never-there");
  RemoteFSFileDeleter deleter(*remoteFS, paths, kTargetUUID, nullptr, nullptr);
  deleter.waitForCompletion();
  EXPECT_EQ(log.count("error deleting"), 0u) << log.all();
  EXPECT_FALSE(fs->existsAtPath("/d/f02"));
}

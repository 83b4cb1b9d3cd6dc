#pragma once
// Deletes a list of remote paths through one RemoteFS on 5 worker threads,
// reporting progress to a DeleteDelegate: RemoteFS uses it for the
// unreferenced files of a target. Each worker takes the next path and calls
// RemoteFS::removeItemAtPath() with it (an entry already gone counts as
// deleted) until the list is used up or the delegate refuses.
//
// Use: construct (the workers start and begin deleting at once), call
// waitForCompletion() on the same thread, release. A failed deletion is
// logged at error level and skipped; the caller learns nothing about single
// failures. There is no time limit.
//
// Ownership: the RemoteFS, the delete delegate and the connection delegate
// are not owned and must outlive the deleter. The destructor waits for the
// workers if waitForCompletion() has not been called.
//
// Concurrency: the 5 workers share the RemoteFS; every removal takes its
// lock file, so removals exclude one another. `lock_` ("RemoteFSFileDeleter
// lock") guards the hand-out position, the refusal flag and the delegate's
// didDelete() call, which so runs one at a time with the lock held: the
// delegate must not call back into the deleter.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/remotefs/DeleteDelegate.h"

class RemoteFS;
class RemoteFSFileDeleterWorker;

class RemoteFSFileDeleter {
 public:
  static constexpr int kWorkerThreadCount = 5;

  RemoteFSFileDeleter(RemoteFS& remoteFS, std::vector<std::string> filePaths,
                      std::string cacheUUID, DeleteDelegate* deleteDelegate,
                      TargetConnectionDelegate* targetConnectionDelegate);
  ~RemoteFSFileDeleter();
  RemoteFSFileDeleter(const RemoteFSFileDeleter&) = delete;
  RemoteFSFileDeleter& operator=(const RemoteFSFileDeleter&) = delete;

  // Blocks until every worker has finished.
  void waitForCompletion();

  // The next path to delete; nothing when all are handed out or the delete
  // delegate has refused. Called by the workers.
  std::optional<std::string> nextPath();

  const std::string& cacheUUID() const { return cacheUUID_; }

 private:
  RemoteFS& remoteFS_;
  const std::vector<std::string> filePaths_;
  const std::string cacheUUID_;  // the listing cache's key of the target
  DeleteDelegate* const deleteDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::mutex lock_;  // "RemoteFSFileDeleter lock"
  uint64_t filePathsIndex_ = 0;
  bool errorOccurred_ = false;
  std::vector<std::unique_ptr<RemoteFSFileDeleterWorker>> workers_;
  bool waited_ = false;
};

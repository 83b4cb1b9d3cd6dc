/*
 * Hands the paths of one map to worker threads that the constructor starts, each path going to a
 * single worker, and then waits for those threads to end.
 */
#include "keelson/remotefs/ItemFSFileDeleter.h"

#include "keelson/remotefs/ItemFSFileDeleterWorker.h"
#include "keelson/shared/Log.h"

ItemFSFileDeleter::ItemFSFileDeleter(ItemFS& itemFS, ItemsByPath itemsByPath,
                                     TargetConnectionDelegate* targetConnectionDelegate)
    : itemFS_(itemFS),
      itemsByPath_(std::move(itemsByPath)),
      targetConnectionDelegate_(targetConnectionDelegate) {
  // Must be filled before the first worker starts, because workers read it through nextPath()
  // while this constructor is still running.
  keys_.reserve(itemsByPath_.size());
  for (const auto& entry : itemsByPath_) keys_.push_back(entry.first);
  VTLogDebugObj(this, "deleting %ld files", keys_.size());
  VTLogDebugObj(this, "creating %d worker threads", kWorkerThreadCount);
  for (int i = 0; i < kWorkerThreadCount; i++) {
    if (auto worker = ItemFSFileDeleterWorker::start(*this, itemFS_, targetConnectionDelegate_)) {
      workers_.push_back(std::move(worker));
    }
  }
}

ItemFSFileDeleter::~ItemFSFileDeleter() { waitForCompletion(); }

void ItemFSFileDeleter::waitForCompletion() {
  if (waited_) return;
  waited_ = true;
  if (workers_.empty()) {
    // No thread could be started: do the work on the caller's thread.
    ItemFSFileDeleterWorker(*this, itemFS_, targetConnectionDelegate_).run();
  }
  for (auto& worker : workers_) worker->join();
  VTLogDebugObj(this, "finished deleting %ld file%@", keys_.size(), keys_.size() == 1 ? "" : "s");
}

std::optional<std::string> ItemFSFileDeleter::nextPath(Item* item) {
  std::lock_guard<std::mutex> guard(lock_);
  // The index moves on under the lock, so with 3 paths and 5 workers three calls get a path and
  // the later ones get nothing.
  if (keysIndex_ >= keys_.size()) return std::nullopt;
  const std::string& path = keys_[keysIndex_++];
  if (item) *item = itemsByPath_.at(path);
  return path;
}

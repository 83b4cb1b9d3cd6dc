/*
 * Spreads the removal of a fixed path list over a small pool of workers started during
 * construction. The workers pull from the list through nextPath(), which hands each index out once
 * under the mutex and stops for good after the list ends or the delegate refuses.
 * waitForCompletion() then joins them, or does the work itself if none started.
 */
#include "keelson/remotefs/RemoteFSFileDeleter.h"

#include "keelson/remotefs/RemoteFSFileDeleterWorker.h"
#include "keelson/shared/Log.h"

RemoteFSFileDeleter::RemoteFSFileDeleter(RemoteFS& remoteFS, std::vector<std::string> filePaths,
                                         std::string cacheUUID, DeleteDelegate* deleteDelegate,
                                         TargetConnectionDelegate* targetConnectionDelegate)
    : remoteFS_(remoteFS),
      filePaths_(std::move(filePaths)),
      cacheUUID_(std::move(cacheUUID)),
      deleteDelegate_(deleteDelegate),
      targetConnectionDelegate_(targetConnectionDelegate) {
  VTLogDebugObj(this, "deleting %ld file paths", filePaths_.size());
  VTLogDebugObj(this, "creating %d worker threads", kWorkerThreadCount);
  // Started last, since a worker may call nextPath() before this loop ends; the fields it uses are
  // initialised by then, and it never touches workers_.
  for (int i = 0; i < kWorkerThreadCount; i++) {
    if (auto worker =
            RemoteFSFileDeleterWorker::start(*this, remoteFS_, targetConnectionDelegate_)) {
      workers_.push_back(std::move(worker));
    }
  }
}

RemoteFSFileDeleter::~RemoteFSFileDeleter() { waitForCompletion(); }

void RemoteFSFileDeleter::waitForCompletion() {
  if (waited_) return;
  waited_ = true;
  if (workers_.empty()) {
    // No thread could be started: do the work on the caller's thread.
    RemoteFSFileDeleterWorker(*this, remoteFS_, targetConnectionDelegate_).run();
  }
  for (auto& worker : workers_) worker->join();
  VTLogDebugObj(this, "finished deleting %ld path%@", filePaths_.size(),
                filePaths_.size() == 1 ? "" : "s");
}

std::optional<std::string> RemoteFSFileDeleter::nextPath() {
  std::lock_guard<std::mutex> guard(lock_);
  if (errorOccurred_ || filePathsIndex_ >= filePaths_.size()) return std::nullopt;
  const std::string& path = filePaths_[filePathsIndex_++];
  if (deleteDelegate_) {
    Error error;
    // Asked at hand-out, before the removal: the first of three paths reports 1 and 3. On refusal
    // that path is not returned, so it stays undeleted.
    if (!deleteDelegate_->didDelete(filePathsIndex_, filePaths_.size(), &error)) {
      VTLogDebugObj(this, "deleteDelegate returned error: %@", error);
      VTLogError("%@", error.description());
      errorOccurred_ = true;
      return std::nullopt;
    }
  }
  return path;
}

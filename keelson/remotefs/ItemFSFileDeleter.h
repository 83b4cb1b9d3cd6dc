#pragma once
// Deletes many files of one storage adapter at once: 5 worker threads take
// the next path of a map path -> Item and call the adapter's
// removeFileItem() with it until the map is used up. RemoteFS uses it to
// empty a folder at an adapter that cannot remove folders in one operation.
//
// Use: construct (the workers start and begin deleting at once), call
// waitForCompletion() on the same thread, release. A failed deletion is
// logged at error level and skipped; the caller learns nothing about single
// failures. There is no time limit: a deletion that never returns keeps the
// caller waiting.
//
// Ownership: the adapter and the delegate are not owned and must outlive the
// deleter; the adapter's removeFileItem() is called from the 5 threads at
// once and must be safe for that. The destructor waits for the workers if
// waitForCompletion() has not been called.
//
// Concurrency: `lock_` ("RemoteFSFileDeleter lock") guards only the hand-out
// position; nothing is called while it is held.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/itemfs/ItemFS.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class ItemFSFileDeleterWorker;

class ItemFSFileDeleter {
 public:
  using ItemsByPath = std::map<std::string, Item>;
  static constexpr int kWorkerThreadCount = 5;

  ItemFSFileDeleter(ItemFS& itemFS, ItemsByPath itemsByPath,
                    TargetConnectionDelegate* targetConnectionDelegate);
  ~ItemFSFileDeleter();
  ItemFSFileDeleter(const ItemFSFileDeleter&) = delete;
  ItemFSFileDeleter& operator=(const ItemFSFileDeleter&) = delete;

  // Blocks until every worker has finished.
  void waitForCompletion();

  // The next path to delete, with its Item through `item`; nothing when all
  // are handed out. Called by the workers.
  std::optional<std::string> nextPath(Item* item);

 private:
  ItemFS& itemFS_;
  const ItemsByPath itemsByPath_;
  std::vector<std::string> keys_;  // the map's paths, in its order
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::mutex lock_;  // "RemoteFSFileDeleter lock"; guards keysIndex_
  uint64_t keysIndex_ = 0;
  std::vector<std::unique_ptr<ItemFSFileDeleterWorker>> workers_;
  bool waited_ = false;
};

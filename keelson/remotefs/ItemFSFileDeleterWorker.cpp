/*
 * Runs one deletion thread, which asks the deleter for a path, removes that file and repeats until
 * no path is left.
 */
#include "keelson/remotefs/ItemFSFileDeleterWorker.h"

#include "keelson/remotefs/ItemFSFileDeleter.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"

std::unique_ptr<ItemFSFileDeleterWorker> ItemFSFileDeleterWorker::start(
    ItemFSFileDeleter& deleter, ItemFS& itemFS, TargetConnectionDelegate* tcd) {
  auto worker = std::make_unique<ItemFSFileDeleterWorker>(deleter, itemFS, tcd);
  // The thread keeps the raw pointer, which stays valid because the worker lives on the heap and
  // moving the unique_ptr does not move it.
  if (!ThreadStart::start(&worker->thread_, "a file delete worker", [w = worker.get()] { w->run(); }, nullptr)) {
    return nullptr;
  }
  return worker;
}

ItemFSFileDeleterWorker::~ItemFSFileDeleterWorker() { join(); }

void ItemFSFileDeleterWorker::join() {
  // There is nothing to join when the loop ran on the caller's thread.
  if (thread_.joinable()) thread_.join();
}

void ItemFSFileDeleterWorker::run() {
  VTLogDetail("file item delete worker thread started");
  for (;;) {
    Item item;
    std::optional<std::string> path = deleter_.nextPath(&item);
    if (!path) break;
    Error error;
    if (!itemFS_.removeFileItem(item, *path, targetConnectionDelegate_, &error)) {
      VTLogError("error deleting %@: %@", *path, error);
    }
  }
  VTLogDetail("file delete worker thread exiting");
}

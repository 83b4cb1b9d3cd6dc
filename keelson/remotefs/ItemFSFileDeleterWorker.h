#pragma once
// One worker thread of an ItemFSFileDeleter: takes paths from the deleter
// and removes them through the adapter until none is left.
//
// The deleter, the adapter and the delegate are not owned; the deleter owns
// its workers and joins them before it goes away.
#include <memory>
#include <thread>

#include "keelson/itemfs/ItemFS.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class ItemFSFileDeleter;

class ItemFSFileDeleterWorker {
 public:
  // Starts the worker's thread; null (logged) when no thread can be made.
  static std::unique_ptr<ItemFSFileDeleterWorker> start(ItemFSFileDeleter& deleter,
                                                        ItemFS& itemFS,
                                                        TargetConnectionDelegate* tcd);
  ItemFSFileDeleterWorker(ItemFSFileDeleter& deleter, ItemFS& itemFS,
                          TargetConnectionDelegate* tcd)
      : deleter_(deleter), itemFS_(itemFS), targetConnectionDelegate_(tcd) {}
  ~ItemFSFileDeleterWorker();
  ItemFSFileDeleterWorker(const ItemFSFileDeleterWorker&) = delete;
  ItemFSFileDeleterWorker& operator=(const ItemFSFileDeleterWorker&) = delete;

  // The worker's loop; runs on its thread (or on the caller's when no
  // thread could be started).
  void run();
  // Waits for the thread to end.
  void join();

 private:
  ItemFSFileDeleter& deleter_;
  ItemFS& itemFS_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::thread thread_;
};

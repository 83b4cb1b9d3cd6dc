#pragma once
// One worker thread of a RemoteFSFileDeleter: takes paths from the deleter
// and removes them through the RemoteFS until none is left.
//
// The deleter, the RemoteFS and the delegate are not owned; the deleter owns
// its workers and joins them before it goes away.
#include <memory>
#include <string>
#include <thread>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Error.h"

class RemoteFS;
class RemoteFSFileDeleter;

class RemoteFSFileDeleterWorker {
 public:
  // Starts the worker's thread; null (logged) when no thread can be made.
  static std::unique_ptr<RemoteFSFileDeleterWorker> start(RemoteFSFileDeleter& deleter,
                                                          RemoteFS& remoteFS,
                                                          TargetConnectionDelegate* tcd);
  RemoteFSFileDeleterWorker(RemoteFSFileDeleter& deleter, RemoteFS& remoteFS,
                            TargetConnectionDelegate* tcd)
      : deleter_(deleter), remoteFS_(remoteFS), targetConnectionDelegate_(tcd) {}
  ~RemoteFSFileDeleterWorker();
  RemoteFSFileDeleterWorker(const RemoteFSFileDeleterWorker&) = delete;
  RemoteFSFileDeleterWorker& operator=(const RemoteFSFileDeleterWorker&) = delete;

  // The worker's loop; runs on its thread (or on the caller's when no
  // thread could be started).
  void run();
  // Waits for the thread to end.
  void join();
  // RemoteFS::removeItemAtPath() with the worker's delegate.
  bool deletePath(const std::string& path, Error* error);

 private:
  RemoteFSFileDeleter& deleter_;
  RemoteFS& remoteFS_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::thread thread_;
};

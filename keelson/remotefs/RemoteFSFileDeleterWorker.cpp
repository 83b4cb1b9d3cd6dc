/*
 * Runs a loop that asks the deleter for a path, removes it through the shared RemoteFS and repeats
 * until no path comes back. The same loop serves a started thread and a direct call.
 */
#include "keelson/remotefs/RemoteFSFileDeleterWorker.h"

#include "keelson/remotefs/RemoteFS.h"
#include "keelson/remotefs/RemoteFSFileDeleter.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"

std::unique_ptr<RemoteFSFileDeleterWorker> RemoteFSFileDeleterWorker::start(
    RemoteFSFileDeleter& deleter, RemoteFS& remoteFS, TargetConnectionDelegate* tcd) {
  auto worker = std::make_unique<RemoteFSFileDeleterWorker>(deleter, remoteFS, tcd);
  // The thread keeps a raw pointer, which stays valid because moving the unique_ptr does not move
  // the worker.
  if (!ThreadStart::start(&worker->thread_, "a file delete worker", [w = worker.get()] { w->run(); }, nullptr)) {
    return nullptr;
  }
  return worker;
}

RemoteFSFileDeleterWorker::~RemoteFSFileDeleterWorker() { join(); }

void RemoteFSFileDeleterWorker::join() {
  // False after an earlier join or without a started thread, so repeated calls are harmless.
  if (thread_.joinable()) thread_.join();
}

bool RemoteFSFileDeleterWorker::deletePath(const std::string& path, Error* error) {
  return remoteFS_.removeItemAtPath(path, targetConnectionDelegate_, error);
}

void RemoteFSFileDeleterWorker::run() {
  VTLogDetail("file delete worker thread started");
  for (;;) {
    std::optional<std::string> path = deleter_.nextPath();
    if (!path) break;
    Error error;
    if (!deletePath(*path, &error)) VTLogError("error deleting %@: %@", *path, error);
  }
  VTLogDetail("file delete worker thread exiting");
}

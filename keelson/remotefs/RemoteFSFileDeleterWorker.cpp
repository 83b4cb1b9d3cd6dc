#include "keelson/remotefs/RemoteFSFileDeleterWorker.h"

#include <system_error>

#include "keelson/remotefs/RemoteFS.h"
#include "keelson/remotefs/RemoteFSFileDeleter.h"
#include "keelson/shared/Log.h"

std::unique_ptr<RemoteFSFileDeleterWorker> RemoteFSFileDeleterWorker::start(
    RemoteFSFileDeleter& deleter, RemoteFS& remoteFS, TargetConnectionDelegate* tcd) {
  auto worker = std::make_unique<RemoteFSFileDeleterWorker>(deleter, remoteFS, tcd);
  try {
    worker->thread_ = std::thread([w = worker.get()] { w->run(); });
  } catch (const std::system_error& e) {
    VTLogError("failed to start a file delete worker thread: %s", e.what());
    return nullptr;
  }
  return worker;
}

RemoteFSFileDeleterWorker::~RemoteFSFileDeleterWorker() { join(); }

void RemoteFSFileDeleterWorker::join() {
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

/*
 * Hands out connections to a target through one process-wide factory slot: setFactory() replaces
 * what the slot holds, and newConnection() calls it, or builds a TargetConnection while the slot
 * is empty.
 */
#include "keelson/targetconnection/TargetFileConnection.h"

#include <mutex>
#include <utility>

#include "keelson/targetconnection/TargetConnection.h"
#include "keelson/targets/Target.h"

namespace {

std::mutex& factoryLock() {
  static std::mutex lock;
  return lock;
}

TargetFileConnection::Factory& installedFactory() {
  static TargetFileConnection::Factory factory;
  return factory;
}

}  // namespace

void TargetFileConnection::setFactory(Factory factory) {
  std::lock_guard<std::mutex> guard(factoryLock());
  installedFactory() = std::move(factory);
}

std::unique_ptr<TargetFileConnection> TargetFileConnection::newConnection(
    const std::shared_ptr<Target>& target, Error* error) {
  Factory factory;
  {
    // The factory is copied under the lock and called after its release, so a slow factory, or one
    // that calls setFactory() itself, never runs with the mutex held.
    std::lock_guard<std::mutex> guard(factoryLock());
    factory = installedFactory();
  }
  if (!factory) {
    if (!target) {
      setError(error, Error::make("TargetConnectionErrorDomain", -1, "no target connection available for %@",
                                  target));
      return nullptr;
    }
    return std::make_unique<TargetConnection>(target);
  }
  return factory(target, error);
}

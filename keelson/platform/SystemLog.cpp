#include "keelson/platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace {

std::mutex& observerLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

}  // namespace

void SystemLog::write(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(observerLock());
    if (observer()) {
      observer()(message);
      return;
    }
  }
  syslog(LOG_NOTICE, "%s", message.c_str());
}

void SystemLog::setObserverForTesting(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(observerLock());
  observer() = std::move(fn);
}

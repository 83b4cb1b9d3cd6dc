#include "keelson/platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

#include "keelson/platform/LogLineText.h"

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
  const std::string line = logLineText(message);
  {
    std::lock_guard<std::mutex> lock(observerLock());
    if (observer()) {
      observer()(line);
      return;
    }
  }
  syslog(LOG_NOTICE, "%s", line.c_str());
}

void SystemLog::setObserverForTesting(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(observerLock());
  observer() = std::move(fn);
}

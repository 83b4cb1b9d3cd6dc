#include "keelson/platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

#include "keelson/platform/LogLineText.h"
#include "keelson/platform/ProgramName.h"

namespace {

std::mutex& observerLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

// The name the system log was last opened with; guarded by observerLock.
const char*& openedName() {
  static const char* name = nullptr;
  return name;
}

}  // namespace

void SystemLog::write(const std::string& message) {
  const std::string line = logLineText(message);
  std::lock_guard<std::mutex> lock(observerLock());
  if (observer()) {
    observer()(line);
    return;
  }
  // Without openlog the C library tags each record with argument 0's last
  // component, which the caller chooses. The connection itself is made at
  // the first record (no LOG_NDELAY), after the start has closed the
  // descriptors it inherited.
  const char* name = ProgramName::get();
  if (openedName() != name) {
    openlog(name, 0, LOG_USER);
    openedName() = name;
  }
  syslog(LOG_NOTICE, "%s", line.c_str());
}

void SystemLog::setObserverForTesting(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(observerLock());
  observer() = std::move(fn);
}

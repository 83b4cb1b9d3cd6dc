#include "keelson/shared/VTLog.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "keelson/platform/ProgramName.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/System.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

constexpr int64_t kFlagsByLevel[] = {0, 1, 3, 7, 15, 31};
// The names written in "log level: %@".
constexpr const char* kLevelLineNames[] = {"None", "Error", "Warn", "Info", "Detail", "Debug"};

}  // namespace

VTLog& VTLog::sharedVTLog() {
  // Made once (static initialisation is locked); never destroyed, so lines
  // logged by threads still running at exit have a sink.
  static VTLog* shared = new VTLog();
  return *shared;
}

VTLog::VTLog() {
  const std::string name = ProgramName::get();
  logFileManager_ = std::make_unique<VTLogFileManager>(LogFileManager::defaultLogsDirectory(name), name);
  fileLogger_ = std::make_unique<FileLogger>(*logFileManager_);
  fileLogger_->setMaximumFileSize(kMaximumFileSize);
  logFileManager_->setMaximumNumberOfLogFiles(kMaximumNumberOfLogFiles);
  LogOutput::setSink(fileLogger_.get());
  logLevelFlags.store(kFlagsByLevel[3]);

  // A helper program has no bundle information: it is named by how it was
  // invoked and by the folder of its executable. Both are its caller's
  // choice, so only an excerpt of each is written.
  std::string bundlePath;
  if (std::optional<std::string> exe = ExePath::pathOfExe()) {
    size_t slash = exe->find_last_of('/');
    bundlePath = slash == 0 ? "/" : exe->substr(0, slash);
  }
  const char* invokedAs = program_invocation_name ? program_invocation_name : "";
  VTLogInfo("%@ started from %@", callerTextExcerpt(invokedAs), callerTextExcerpt(bundlePath));
  VTLogInfo("OS X version: %@", System::productVersion(nullptr).value_or(""));
}

int64_t VTLog::flagsForLevel(int32_t level) {
  return (level >= 0 && level <= 5) ? kFlagsByLevel[level] : 0;
}

int32_t VTLog::levelForFlags(int64_t flags) {
  for (int32_t level = 1; level <= 5; ++level) {
    if (kFlagsByLevel[level] == flags) return level;
  }
  return 0;
}

void VTLog::setVTLogLevel(int32_t level) {
  if (level == vtLogLevel()) return;
  logLevelFlags.store(flagsForLevel(level));
  std::string name = (level >= 0 && level <= 5) ? kLevelLineNames[level] : std::to_string(level);
  // Written past the level test, so the change is on record even at level 0.
  LogOutput::emit(kVTLogFlagInfo, stringWithFormat("log level: %@", name), true);
}

int32_t VTLog::vtLogLevel() const { return levelForFlags(logLevelFlags.load()); }

int32_t VTLog::vtLogLevelForName(const std::string& name) {
  static const char* const kNames[] = {"error", "warn", "info", "detail", "debug"};
  for (int32_t i = 0; i < 5; ++i) {
    if (strcasecmp(name.c_str(), kNames[i]) == 0 && name.size() == strlen(kNames[i])) {
      return i + 1;
    }
  }
  return 0;
}

std::string VTLog::nameForVTLogLevel(int32_t level) {
  static const char* const kNames[] = {"Error", "Warn", "Info", "Detail", "Debug"};
  return (level >= 1 && level <= 5) ? kNames[level - 1] : "none";
}

#pragma once
// The process-wide logging set-up and the log level.
//
// On first use the singleton creates the VTLogFileManager over the default
// log folder of the program's own name (ProgramName,
// LogFileManager::defaultLogsDirectory; its files carry that name too), a
// FileLogger over it (maximum file size 100000000 bytes; the manager keeps
// at most 10 files),
// installs the logger as the one LogSink, sets the level to 3 (info) and
// writes the start lines "%@ started from %@" (excerpts of argument 0 and of
// the executable's folder, callerTextExcerpt) and "OS X version: %@".
// Set ProgramName and CacheOwnership before the first use: the folder gets
// the name and the log file its owner.
//
// Levels 0 to 5 (none, error, warn, info, detail, debug) map to the flag
// words 0, 1, 3, 7, 15, 31 held in logLevelFlags (Log.h), which every log
// call tests before it formats anything.
//
// Thread-safety: the singleton is made once under a lock; any thread may
// log. setVTLogLevel writes the flag word without a lock (callers set the
// level from the main thread).
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/shared/FileLogger.h"
#include "keelson/shared/VTLogFileManager.h"

class VTLog {
 public:
  static constexpr const char* kErrorDomain = "VTLogErrorDomain";  // no error is made in it
  static constexpr uint64_t kMaximumFileSize = 100000000;
  static constexpr size_t kMaximumNumberOfLogFiles = 10;

  // The singleton, created on first use and never released.
  static VTLog& sharedVTLog();
  VTLog(const VTLog&) = delete;
  VTLog& operator=(const VTLog&) = delete;

  // Sets the flag word for the level; a value outside 0 to 5 switches every
  // level off. Nothing happens when the level equals vtLogLevel(). Then
  // writes "log level: %@" (the level's name, or its decimal number when it
  // is outside the table) whatever the new level, untagged and synchronously.
  void setVTLogLevel(int32_t level);
  // The level of the current flag word (any word not in the table: 0).
  int32_t vtLogLevel() const;

  // "error" 1, "warn" 2, "info" 3, "detail" 4, "debug" 5 (any letter case);
  // anything else 0.
  static int32_t vtLogLevelForName(const std::string& name);
  // "Error", "Warn", "Info", "Detail", "Debug" for 1 to 5; "none" otherwise.
  static std::string nameForVTLogLevel(int32_t level);
  static std::string errorDomain() { return kErrorDomain; }

  // The flag word of a level (0 outside 0 to 5) and the level of a word.
  static int64_t flagsForLevel(int32_t level);
  static int32_t levelForFlags(int64_t flags);

  VTLogFileManager& logFileManager() { return *logFileManager_; }
  FileLogger& fileLogger() { return *fileLogger_; }

 private:
  VTLog();

  std::unique_ptr<VTLogFileManager> logFileManager_;
  std::unique_ptr<FileLogger> fileLogger_;
};

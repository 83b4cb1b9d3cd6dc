#pragma once
// The rolling file logger of the logging framework: the LogSink that writes
// every line to the current log file of a LogFileManager.
//
// Line format: the time stamp "yyyy/MM/dd HH:mm:ss:SSS" (local time), two
// blanks, the message, and a line feed unless the message ends with one.
// Every message is one line: apart from that final line feed, control
// characters in it are written escaped (logLineText), so no
// text from outside can make a line of its own.
//
// The file is opened at the first line: the newest file of the manager's
// folder when it has not been rolled, is smaller than the maximum size and
// younger than the rolling frequency (lines are appended to it), otherwise
// that file is marked rolled and a new one is created. A file is rolled
// (closed, marked, never written again) once a line brings it to the
// maximum size, or before a line when it has reached the rolling frequency.
//
// Every line is written synchronously, with one write call, under the
// logger's lock, so lines of all threads reach the file in the order the
// calls took the lock (error lines and all others alike) and nothing waits
// in memory at exit. A line logged from inside the logger's own work (there
// is none by design) is dropped rather than deadlocking. When no file can be
// opened the line is lost; the manager reports why to the system log.
//
// Thread-safe. The manager must outlive the logger.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/LogFileManager.h"

class FileLogger : public LogSink {
 public:
  static constexpr uint64_t kDefaultMaximumFileSize = 1024 * 1024;
  static constexpr double kDefaultRollingFrequency = 86400.0;  // 24 hours

  // `clock` stamps lines and measures file age (Date::now when null).
  explicit FileLogger(LogFileManager& manager, LogFileManager::Clock clock = nullptr);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void setMaximumFileSize(uint64_t bytes);
  uint64_t maximumFileSize() const;
  void setRollingFrequency(double seconds);

  void writeLine(int64_t flag, const std::string& message, bool synchronous) override;

  // The file being written to, when one is open.
  std::optional<std::string> currentLogFilePath() const;
  // Rolls the current file now (the next line opens a new one).
  void rollLogFile();

  // "yyyy/MM/dd HH:mm:ss:SSS" in local time.
  static std::string timestamp(const Date& date);

 private:
  Date now() const;
  bool openFileLocked(const Date& now);
  void rollLocked();

  LogFileManager& manager_;
  const LogFileManager::Clock clock_;
  mutable std::mutex lock_;  // guards everything below
  uint64_t maximumFileSize_ = kDefaultMaximumFileSize;
  double rollingFrequency_ = kDefaultRollingFrequency;
  int fd_ = -1;
  std::string path_;
  Date creationDate_;
  uint64_t fileSize_ = 0;
};

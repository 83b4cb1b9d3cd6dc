/*
 * Appends each message as one timestamped line to the current log file and moves on to another
 * file when that one is too large or too old. writeLine formats the line without the lock, then
 * rolls, opens and writes under lock_, which guards the descriptor, path, creation date, size and
 * limits. An fd_ of -1 means that no file is open; rolling only closes the file, and the next line
 * opens one. Methods ending in Locked expect the caller to hold lock_.
 */
#include "keelson/shared/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <string_view>

#include "keelson/platform/LogLineText.h"
#include "keelson/shared/StringFormat.h"

namespace {

// Set while this thread is inside the logger, to drop re-entrant lines.
thread_local bool tInsideLogger = false;

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  // write may accept only part of the data: if it takes 60 of 100 bytes, the next call starts at
  // offset 60 with 40 left.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileLogger::FileLogger(LogFileManager& manager, LogFileManager::Clock clock)
    : manager_(manager), clock_(std::move(clock)) {}

FileLogger::~FileLogger() {
  if (fd_ >= 0) close(fd_);
}

void FileLogger::setMaximumFileSize(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  maximumFileSize_ = bytes;
}

uint64_t FileLogger::maximumFileSize() const {
  std::lock_guard<std::mutex> lock(lock_);
  return maximumFileSize_;
}

void FileLogger::setRollingFrequency(double seconds) {
  std::lock_guard<std::mutex> lock(lock_);
  rollingFrequency_ = seconds;
}

std::optional<std::string> FileLogger::currentLogFilePath() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (fd_ < 0) return std::nullopt;
  return path_;
}

void FileLogger::rollLogFile() {
  std::lock_guard<std::mutex> lock(lock_);
  rollLocked();
}

// writeLine calls this before taking lock_, so a supplied clock must cope with several threads
// calling it at once.
Date FileLogger::now() const { return clock_ ? clock_() : Date::now(); }

std::string FileLogger::timestamp(const Date& date) {
  // Rounding the whole value before splitting it lets milliseconds carry into seconds: 1.9996
  // becomes 2000, thus 2 s and 0 ms, never 1000 ms.
  const long long millisSince1970 = std::llround(date.timeIntervalSince1970() * 1000.0);
  long long seconds = millisSince1970 / 1000;
  long long millis = millisSince1970 % 1000;
  // Division truncates toward zero, so dates before 1970 need a borrow: -1 ms splits into 0 s and
  // -1 ms, and becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  return stringWithFormat("%04d/%02d/%02d %02d:%02d:%02d:%03d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(millis));
}

// The file is closed before the manager is told, so it is no longer written to when the manager
// handles it. path_ keeps its old value, which currentLogFilePath hides while fd_ is negative.
void FileLogger::rollLocked() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  manager_.markRolled(path_);
  manager_.didRollAndArchiveLogFile(path_);
}

bool FileLogger::openFileLocked(const Date& now) {
  std::vector<LogFileInfo> infos = manager_.sortedLogFileInfos();
  if (!infos.empty()) {
    const LogFileInfo& newest = infos.front();
    // The newest file is continued, for instance after a restart, only while it is below both
    // limits. The strict comparisons match the >= tests in writeLine: a file exactly at the
    // maximum is full.
    const bool usable = !manager_.isRolled(newest.path) && newest.fileSize < maximumFileSize_ &&
                        now.timeIntervalSinceDate(newest.creationDate) < rollingFrequency_;
    if (usable) {
      int fd = manager_.openLogFileForAppending(newest.fileName);
      struct stat st {};
      // The checks are made on the opened descriptor, not the path, and accept only a regular file
      // without additional hard links. The size is also taken from here, since the listing may be
      // out of date.
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
        fd_ = fd;
        path_ = newest.path;
        creationDate_ = newest.creationDate;
        fileSize_ = static_cast<uint64_t>(st.st_size);
        return true;
      }
      if (fd >= 0) close(fd);
    }
    // A newest file that cannot be continued is retired so that later opens pass it over; one
    // already marked is not archived twice.
    if (!manager_.isRolled(newest.path)) {
      manager_.markRolled(newest.path);
      manager_.didArchiveLogFile(newest.path);
    }
  }
  std::optional<NewLogFile> file = manager_.createAndOpenNewLogFile();
  // The current line is then dropped, but fd_ stays -1, so the next line tries again.
  if (!file) return false;
  fd_ = file->fd;
  path_ = file->path;
  creationDate_ = file->creationDate;
  fileSize_ = 0;
  return true;
}

void FileLogger::writeLine(int64_t, const std::string& message, bool) {
  // The manager is called with lock_ held, and std::mutex is not recursive. A line logged from
  // there on this thread would wait for itself, so it is dropped.
  if (tInsideLogger) return;
  tInsideLogger = true;
  const Date stamp = now();
  // A final line feed is the line's own end; anything else that could
  // break the line is written escaped.
  std::string_view text = message;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = timestamp(stamp) + "  " + logLineText(text) + "\n";
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Age is tested before writing, so a line that arrives too late goes into the next file.
    if (fd_ >= 0 && stamp.timeIntervalSinceDate(creationDate_) >= rollingFrequency_) {
      rollLocked();
    }
    if (fd_ >= 0 || openFileLocked(stamp)) {
      if (writeAll(fd_, line)) {
        fileSize_ += line.size();
        // Size is tested after writing, so a line is not split between files: with a maximum of
        // 1000, a file at 990 takes a 50-byte line, reaches 1040 and is then rolled.
        if (fileSize_ >= maximumFileSize_) rollLocked();
      }
    }
  }
  tInsideLogger = false;
}

#pragma once
// The log-file manager of the logging framework: the folder of one
// program's rolling log files, their names, their creation and their
// retention. FileLogger asks it for files; VTLogFileManager refines it.
//
// Folder: the user's "Library" folder (HomeFolder::libraryPath), then
// "Logs", then the program's own name (the temporary folder takes the place
// of "Library" when there is no home folder); created with its parents when
// missing, each level made owner-only (0700) and, in a root run, given the
// cache owner's ids (CacheOwnership). An existing folder of the program
// that is wider is narrowed to owner-only when a log file is made or
// opened for appending; the levels above it are left as they are.
//
// The folder is reached level by level under the link rule (LinkRule): a
// run with only the user's rights follows links on the way, a root run only
// links that root owns, so a root run given another user's home never
// follows that user's links into a folder the user may not write. Every
// file is then created, opened, listed and deleted relative to a descriptor
// of that folder.
//
// Names: "%@ %@.log" with the application name and the creation time as
// "yyyy-MM-dd HH-mm" in GMT; when that name exists, " 2", " 3" and so on go
// before ".log" until a name is free. Only regular files whose names have
// exactly this form are the manager's; anything else in the folder is left
// alone. A file's creation date is the time in its name, and files of the
// same minute are ordered by their number.
//
// Retention (deleteOldLogFiles, run after each new file and when the
// maximum number of files changes): newest first, every file after the
// maximum number is deleted, and so are the first file at which the running
// total of sizes exceeds the disk quota and every older one; the newest file
// stays even then unless it has been rolled.
//
// New files are created exclusively (O_EXCL|O_NOFOLLOW|O_CLOEXEC), so an
// existing file or a planted link is never opened as a new log file, and an
// existing file is reopened only without following a link. Failures are written
// to the system log, never to the log itself.
//
// Not thread-safe: the FileLogger that uses it serialises all calls.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/shared/Date.h"

struct LogFileInfo {
  std::string path;
  std::string fileName;
  Date creationDate;   // from the name: minute precision, GMT
  unsigned sequence;   // 1 for the plain name, N for " N"
  uint64_t fileSize;
};

// A log file just created and opened for appending.
struct NewLogFile {
  std::string path;
  int fd;
  Date creationDate;
};

class LogFileManager {
 public:
  using Clock = std::function<Date()>;

  static constexpr size_t kDefaultMaximumNumberOfLogFiles = 5;
  static constexpr uint64_t kDefaultLogFilesDiskQuota = 20971520;

  // `clock` gives the creation time of new files (Date::now when null).
  LogFileManager(std::string logsDirectory, std::string applicationName, Clock clock = nullptr);
  virtual ~LogFileManager() = default;
  LogFileManager(const LogFileManager&) = delete;
  LogFileManager& operator=(const LogFileManager&) = delete;

  // <home>/Library/Logs/<program name>, or <temporary folder>/Logs/<program
  // name>. `programName` is the program's own (ProgramName), never one
  // its caller chose.
  static std::string defaultLogsDirectory(const std::string& programName);

  const std::string& logsDirectory() const { return logsDirectory_; }
  const std::string& applicationName() const { return applicationName_; }

  size_t maximumNumberOfLogFiles() const { return maximumNumberOfLogFiles_; }
  // Runs the retention when the number changes.
  void setMaximumNumberOfLogFiles(size_t count);
  uint64_t logFilesDiskQuota() const { return logFilesDiskQuota_; }
  void setLogFilesDiskQuota(uint64_t bytes) { logFilesDiskQuota_ = bytes; }

  // The manager's files in the folder, newest first.
  std::vector<LogFileInfo> sortedLogFileInfos() const;

  // Creates a new log file (createNewLogFile) and then runs the retention.
  std::optional<NewLogFile> createAndOpenNewLogFile();
  // Opens the manager's file `fileName` (a name, not a path) for appending,
  // without following a link and without blocking; -1 with errno.
  int openLogFileForAppending(const std::string& fileName) const;

  void markRolled(const std::string& path) { rolled_.insert(path); }
  bool isRolled(const std::string& path) const { return rolled_.count(path) > 0; }
  // Hooks told of a file that will get no more lines: an old file found
  // unusable at start, and a file the logger rolled.
  virtual void didArchiveLogFile(const std::string& path);
  virtual void didRollAndArchiveLogFile(const std::string& path);

  void deleteOldLogFiles();

  // The name of a new file of that time and number, and the reverse.
  std::string logFileName(const Date& creationDate, unsigned sequence) const;
  bool parseLogFileName(const std::string& name, Date* creationDate, unsigned* sequence) const;

 protected:
  // Creates the folder if needed and a new, empty file with a free name,
  // open for appending; nothing when it cannot (reported to the system log).
  virtual std::optional<NewLogFile> createNewLogFile();

  Date now() const;

 private:
  const std::string logsDirectory_;
  const std::string applicationName_;
  const Clock clock_;
  size_t maximumNumberOfLogFiles_ = kDefaultMaximumNumberOfLogFiles;
  uint64_t logFilesDiskQuota_ = kDefaultLogFilesDiskQuota;
  std::set<std::string> rolled_;
};

/*
 * Finds, names, creates and prunes one program's log files. The names carry the state: logFileName
 * writes the creation minute and number into a name, parseLogFileName reads them back, and
 * sortedLogFileInfos builds its newest-first list from them, so no index is kept.
 * createAndOpenNewLogFile makes a file and then calls deleteOldLogFiles, which removes the tail of
 * that list. Each operation opens the folder anew through openFolder and closes it before it
 * returns. Between calls the object remembers its two limits and the set of rolled paths, which
 * decides whether the newest file may be deleted.
 */
#include "keelson/shared/LogFileManager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "keelson/platform/HomeFolder.h"
#include "keelson/platform/LinkRule.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/StringFormat.h"

namespace {

// Enough for any run of names of one minute; a folder holding more of them
// is not ours to fill.
constexpr unsigned kMaximumSequence = 10000;

// The log folder, opened (and with `create` made) level by level under the
// link rule; -errno when it cannot be. The logs name the files a user
// restores, so every level made is the user's alone: mode 0700 and, in a
// root run, the cache owner's ids.
int openFolder(const std::string& path, bool create) {
  if (!create) return LinkRule::openFolder(path, false, 0700);
  // Only a root run gives the folder away. A failed chown is logged and does not stop the
  // creation.
  auto madeLevel = [](int fd, const std::string& level) {
    const CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
    if (geteuid() == 0 && fchownat(fd, "", owner.uid(), owner.gid(), AT_EMPTY_PATH) != 0) {
      SystemLog::write(stringWithFormat("chown(%@) error %d: %s", level, errno, strerror(errno)));
    }
  };
  return LinkRule::openFolder(path, true, 0700, madeLevel, nullptr);
}

// The program's own log folder (a descriptor from openFolder), narrowed to
// owner-only when an earlier version left it wider. Failures go to the
// system log.
void narrowProgramFolder(int folder, const std::string& path) {
  struct stat st {};
  // Any group or other bit counts as too wide: 0755 is narrowed, 0700 is left alone.
  if (fstat(folder, &st) != 0 || (st.st_mode & 077) == 0) return;
  // fchmod refuses an O_PATH descriptor, so the folder is opened again for reading. Going through
  // "." reaches the same folder even if its path has been renamed meanwhile.
  int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0700) != 0) {
    SystemLog::write(stringWithFormat("chmod(%@) error %d: %s", path, errno, strerror(errno)));
  }
  if (fd >= 0) close(fd);
}

bool allDigits(const std::string& s, size_t pos, size_t count) {
  // Checked before any character is read, so callers may ask about a range that runs past the end.
  if (pos + count > s.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Callers have checked the range with allDigits, and it holds five digits at most, so atoi cannot
// overflow.
int number(const std::string& s, size_t pos, size_t count) {
  return std::atoi(s.substr(pos, count).c_str());
}

}  // namespace

LogFileManager::LogFileManager(std::string logsDirectory, std::string applicationName,
                               Clock clock)
    : logsDirectory_(std::move(logsDirectory)),
      applicationName_(std::move(applicationName)),
      clock_(std::move(clock)) {}

std::string LogFileManager::defaultLogsDirectory(const std::string& programName) {
  std::string library;
  if (std::optional<std::string> userLibrary = HomeFolder::libraryPath()) {
    library = *userLibrary;
  } else {
    // secure_getenv gives null in a process that runs with raised rights (set-user-ID, for
    // instance), which then uses /tmp whatever TMPDIR says.
    const char* tmp = secure_getenv("TMPDIR");
    library = (tmp && *tmp) ? tmp : "/tmp";
    while (library.size() > 1 && library.back() == '/') library.pop_back();
  }
  return library + "/Logs/" + programName;
}

Date LogFileManager::now() const { return clock_ ? clock_() : Date::now(); }

void LogFileManager::setMaximumNumberOfLogFiles(size_t count) {
  if (count == maximumNumberOfLogFiles_) return;
  maximumNumberOfLogFiles_ = count;
  deleteOldLogFiles();
}

void LogFileManager::didArchiveLogFile(const std::string&) {}

void LogFileManager::didRollAndArchiveLogFile(const std::string&) {}

std::string LogFileManager::logFileName(const Date& creationDate, unsigned sequence) const {
  // Seconds are dropped by the name, not rounded: 125 seconds after 1970 began gives "1970-01-01
  // 00-02".
  time_t t = static_cast<time_t>(std::floor(creationDate.timeIntervalSince1970()));
  struct tm gmt {};
  gmtime_r(&t, &gmt);
  std::string stamp = stringWithFormat("%04d-%02d-%02d %02d-%02d", gmt.tm_year + 1900,
                                       gmt.tm_mon + 1, gmt.tm_mday, gmt.tm_hour, gmt.tm_min);
  if (sequence <= 1) return stringWithFormat("%@ %@.log", applicationName_, stamp);
  return stringWithFormat("%@ %@ %u.log", applicationName_, stamp, sequence);
}

// Writes the outputs only when the whole name fits; either pointer may be null. The stamp takes 16
// characters and ".log" takes 4, which gives the shortest length allowed.
bool LogFileManager::parseLogFileName(const std::string& name, Date* creationDate,
                                      unsigned* sequence) const {
  // "<app> yyyy-MM-dd HH-mm[ N].log"
  const std::string prefix = applicationName_ + " ";
  if (name.size() < prefix.size() + 16 + 4 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  if (name.compare(name.size() - 4, 4, ".log") != 0) return false;
  const size_t p = prefix.size();
  if (!allDigits(name, p, 4) || name[p + 4] != '-' || !allDigits(name, p + 5, 2) ||
      name[p + 7] != '-' || !allDigits(name, p + 8, 2) || name[p + 10] != ' ' ||
      !allDigits(name, p + 11, 2) || name[p + 13] != '-' || !allDigits(name, p + 14, 2)) {
    return false;
  }
  const size_t afterStamp = p + 16;
  const size_t end = name.size() - 4;
  unsigned seq = 1;
  // With application name "app", "app 2024-05-01 10-30 12.log" has p = 4, afterStamp = 20 and end
  // = 23. The three characters between are a space and "12", so seq becomes 12. Up to five digits
  // fit, enough for kMaximumSequence.
  if (afterStamp != end) {
    // " N" with N >= 2, written without leading zeros.
    if (name[afterStamp] != ' ' || end - afterStamp < 2 || end - afterStamp > 6 ||
        !allDigits(name, afterStamp + 1, end - afterStamp - 1) || name[afterStamp + 1] == '0') {
      return false;
    }
    seq = static_cast<unsigned>(number(name, afterStamp + 1, end - afterStamp - 1));
    // The first file of a minute has no number, so " 1" is a name logFileName never gives.
    if (seq < 2) return false;
  }
  struct tm gmt {};
  gmt.tm_year = number(name, p, 4) - 1900;
  gmt.tm_mon = number(name, p + 5, 2) - 1;
  gmt.tm_mday = number(name, p + 8, 2);
  gmt.tm_hour = number(name, p + 11, 2);
  gmt.tm_min = number(name, p + 14, 2);
  // timegm would carry an excess over instead of failing: month 13 would become January of the
  // next year.
  if (gmt.tm_mon < 0 || gmt.tm_mon > 11 || gmt.tm_mday < 1 || gmt.tm_mday > 31 ||
      gmt.tm_hour > 23 || gmt.tm_min > 59) {
    return false;
  }
  if (creationDate) *creationDate = Date(static_cast<double>(timegm(&gmt)));
  if (sequence) *sequence = seq;
  return true;
}

std::vector<LogFileInfo> LogFileManager::sortedLogFileInfos() const {
  std::vector<LogFileInfo> infos;
  int folder = openFolder(logsDirectory_, false);
  if (folder < 0) return infos;
  // Reading entries needs a descriptor opened for reading, hence the second open through ".".
  int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(folder);
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = readable >= 0 ? fdopendir(readable) : nullptr;
  if (!dir) {
    if (readable >= 0) close(readable);
    return infos;
  }
  while (struct dirent* d = readdir(dir)) {
    LogFileInfo info;
    info.fileName = d->d_name;
    if (!parseLogFileName(info.fileName, &info.creationDate, &info.sequence)) continue;
    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link with a fitting name is left
    // out, and so never deleted by the retention.
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    info.path = logsDirectory_ + "/" + info.fileName;
    info.fileSize = static_cast<uint64_t>(st.st_size);
    infos.push_back(std::move(info));
  }
  closedir(dir);
  std::sort(infos.begin(), infos.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    // The number decides within a minute and is compared as a number, so 10 counts as newer than
    // 9, which an order by name would reverse.
    if (a.creationDate != b.creationDate) return a.creationDate > b.creationDate;
    return a.sequence > b.sequence;
  });
  return infos;
}

std::optional<NewLogFile> LogFileManager::createAndOpenNewLogFile() {
  std::optional<NewLogFile> file = createNewLogFile();
  // Runs after the creation so that the new file counts towards the limits. When no file could be
  // made, no old one is deleted.
  if (file) deleteOldLogFiles();
  return file;
}

int LogFileManager::openLogFileForAppending(const std::string& fileName) const {
  int folder = openFolder(logsDirectory_, false);
  if (folder < 0) {
    // openFolder returns the negated error, while this method's callers expect it in errno.
    errno = -folder;
    return -1;
  }
  narrowProgramFolder(folder, logsDirectory_);
  // O_NONBLOCK: a FIFO swapped in after the listing must not block the open.
  int fd = openat(folder, fileName.c_str(),
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // close may change errno, so the open's result is kept across it.
  int err = errno;
  close(folder);
  errno = err;
  return fd;
}

std::optional<NewLogFile> LogFileManager::createNewLogFile() {
  int folder = openFolder(logsDirectory_, true);
  if (folder < 0) {
    SystemLog::write(stringWithFormat("failed to create log folder %@: %s", logsDirectory_,
                                      strerror(-folder)));
    return std::nullopt;
  }
  narrowProgramFolder(folder, logsDirectory_);
  // Taken once, so every name tried below carries the same minute even if the clock moves on.
  const Date created = now();
  for (unsigned sequence = 1; sequence <= kMaximumSequence; ++sequence) {
    const std::string name = logFileName(created, sequence);
    const std::string path = logsDirectory_ + "/" + name;
    // O_EXCL makes the test for a free name and the creation one step, so two processes starting
    // in the same minute get different files. Only EEXIST leads to the next number; any other
    // error ends the search.
    int fd = openat(folder, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(folder);
      return NewLogFile{path, fd, created};
    }
    if (errno != EEXIST) {
      int err = errno;
      close(folder);
      SystemLog::write(stringWithFormat("failed to create log file %@: %s", path, strerror(err)));
      return std::nullopt;
    }
  }
  close(folder);
  SystemLog::write(stringWithFormat("failed to create log file in %@: %s", logsDirectory_,
                                    strerror(EEXIST)));
  return std::nullopt;
}

void LogFileManager::deleteOldLogFiles() {
  std::vector<LogFileInfo> infos = sortedLogFileInfos();
  // Everything from this index on is deleted, so infos.size() means nothing is. A limit of 0 is
  // switched off.
  size_t firstToDelete = infos.size();
  if (logFilesDiskQuota_ > 0) {
    uint64_t used = 0;
    for (size_t i = 0; i < infos.size(); ++i) {
      used += infos[i].fileSize;
      // With a quota of 100 and sizes 40, 50, 30 and 5, the totals are 40, 90 and 120. The index
      // becomes 2, and the last file goes too although it would have fitted.
      if (used > logFilesDiskQuota_) {
        firstToDelete = i;
        break;
      }
    }
  }
  if (maximumNumberOfLogFiles_ > 0) {
    // The stricter limit wins: an index of 2 from the quota and a maximum of 5 keep two files.
    firstToDelete = std::min(firstToDelete, maximumNumberOfLogFiles_);
  }
  // The newest file is the one being written to, unless it was rolled.
  if (firstToDelete == 0 && !infos.empty() && !isRolled(infos[0].path)) firstToDelete = 1;
  if (firstToDelete >= infos.size()) return;
  int folder = openFolder(logsDirectory_, false);
  if (folder < 0) return;
  for (size_t i = firstToDelete; i < infos.size(); ++i) {
    // A file that is already gone counts as deleted.
    if (unlinkat(folder, infos[i].fileName.c_str(), 0) != 0 && errno != ENOENT) {
      SystemLog::write(stringWithFormat("failed to delete old log file %@: %s", infos[i].path,
                                        strerror(errno)));
    }
    // The mark must not outlive the file, or a later file of the same name would count as rolled.
    rolled_.erase(infos[i].path);
  }
  close(folder);
}

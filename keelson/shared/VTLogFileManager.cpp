/*
 * Gives a newly created log file the cache owner's uid and gid and mode 0666 before its descriptor
 * goes back to the caller. The base class creates the file and the override then adjusts it
 * through the open descriptor. A failed adjustment costs a system log line, not the log file.
 */
#include "keelson/shared/VTLogFileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/SystemLog.h"
#include "keelson/shared/CacheOwnership.h"

namespace {

constexpr mode_t kLogFileMode = 0666;

Error systemError(const char* format, const std::string& path, int e) {
  return Error::make(VTLogFileManager::kErrorDomain, -1, format, path, strerror(e));
}

}  // namespace

bool VTLogFileManager::setPermissionsOnLogFile(int fd, const std::string& path, Error* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    setError(error, systemError("failed to stat %@: %s", path, errno));
    return false;
  }
  const CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = owner.uid();
  const uint32_t gid = owner.gid();
  // One differing id is enough to set both. When the change is refused, the function returns here
  // and the mode stays as it was.
  if (st.st_uid != uid || st.st_gid != gid) {
    SystemLog::write(
        stringWithFormat("setting log file ownership to %d:%d for %@", uid, gid, path));
    if (fchown(fd, uid, gid) != 0) {
      setError(error, systemError("failed to set ownership of %@: %s", path, errno));
      return false;
    }
  }
  // fchmod ignores the umask, so a file found at 0644 ends at exactly 0666.
  if ((st.st_mode & 0777) != kLogFileMode) {
    SystemLog::write(
        stringWithFormat("setting log file permissions to %o for %@", kLogFileMode, path));
    if (fchmod(fd, kLogFileMode) != 0) {
      setError(error, systemError("failed to set permissions on %@: %s", path, errno));
      return false;
    }
  }
  return true;
}

std::optional<NewLogFile> VTLogFileManager::createNewLogFile() {
  std::optional<NewLogFile> file = LogFileManager::createNewLogFile();
  if (!file) return file;
  Error error;
  if (!setPermissionsOnLogFile(file->fd, file->path, &error)) {
    SystemLog::write(stringWithFormat("%@", error));
  }
  return file;
}

void VTLogFileManager::didArchiveLogFile(const std::string&) {}

void VTLogFileManager::didRollAndArchiveLogFile(const std::string&) {}

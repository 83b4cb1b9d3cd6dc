#include "restore/lib/RestorePath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

bool RestorePath::isValidEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

namespace {

// The folder that holds `path`; empty when the path has no folder part.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool RestorePath::createDirectoryWithIntermediates(const std::string& path, Error* error) {
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Walk up to the first level that exists; only that level and the
  // missing ones below it are examined. Levels above it are where the user
  // chose to restore to, and may be reached through links.
  std::vector<std::string> missing;
  for (std::string level = target; !level.empty(); level = parentOf(level)) {
    struct stat st {};
    if (lstat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        setError(error, Error::make(kUnixErrorDomain, ENOTDIR, "%@ exists and is not a directory", level));
        return false;
      }
      break;
    }
    if (errno != ENOENT) {
      int e = errno;
      VTLogError("lstat(%@) error %d: %s", level, e, strerror(e));
      setError(error, Error::make(kUnixErrorDomain, e, "failed to create directory %@: %s", level, strerror(e)));
      return false;
    }
    missing.push_back(level);
    if (level == "/") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& level = *it;
    if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      int e = errno;
      VTLogError("mkdir(%@) error %d: %s", level, e, strerror(e));
      setError(error, Error::make(kUnixErrorDomain, e, "failed to create directory %@: %s", level, strerror(e)));
      return false;
    }
    // Whatever is there now must be a folder (another writer may have won).
    struct stat st {};
    if (lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      setError(error, Error::make(kUnixErrorDomain, ENOTDIR, "%@ exists and is not a directory", level));
      return false;
    }
  }
  return true;
}

/*
 * Walks from a file up to the root folder and refuses at the first level that breaks the ownership
 * rule; only a path that passes is handed to StickyBit. A broken rule and a failed lstat are
 * reported in different error domains, so a caller can tell a refusal from a level that could not
 * be examined.
 */
#include "keelson/shared/HelperPermissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StickyBit.h"

namespace {

constexpr const char* kSetUserIDPurpose = "set the set-user-ID bit on";

bool refuse(const char* purpose, const std::string& path, const std::string& level, const char* why, Error* error) {
  setError(error, Error::make(HelperPermissions::errorDomain(), -1, "refusing to %s %@: %@ %s", purpose, path, level,
                              why));
  return false;
}

}  // namespace

bool HelperPermissions::checkFolderChain(const std::string& path, Error* error) {
  return checkFolderChain(path, kSetUserIDPurpose, error);
}

bool HelperPermissions::checkFolderChain(const std::string& path, const char* purpose, Error* error) {
  // The leading slash also guarantees that the walk below finds a slash at each step and ends at
  // "/".
  if (path.empty() || path[0] != '/') return refuse(purpose, path, path, "is not an absolute path", error);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    setError(error, Error::make(kUnixErrorDomain, e, "lstat(%@): %s", path, strerror(e)));
    return false;
  }
  if (!S_ISREG(st.st_mode)) return refuse(purpose, path, path, "is not a regular file", error);

  std::string level = path;
  while (level != "/") {
    size_t slash = level.rfind('/');
    // For "/opt/tool/helper" the levels are "/opt/tool", "/opt" and "/". The root is examined too,
    // because the loop condition is tested only after its checks have run.
    level = slash == 0 ? std::string("/") : level.substr(0, slash);
    if (lstat(level.c_str(), &st) != 0) {
      int e = errno;
      setError(error, Error::make(kUnixErrorDomain, e, "lstat(%@): %s", level, strerror(e)));
      return false;
    }
    if (S_ISLNK(st.st_mode)) return refuse(purpose, path, level, "is a symbolic link", error);
    if (!S_ISDIR(st.st_mode)) return refuse(purpose, path, level, "is not a folder", error);
    if (st.st_uid != 0) return refuse(purpose, path, level, "is not owned by root", error);
    // The sticky bit makes no difference here: a folder of mode 1777 is refused like one of mode
    // 0777.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return refuse(purpose, path, level, "is writable by group or others", error);
    }
  }
  return true;
}

bool HelperPermissions::setStickyBitAndRootOwnershipOnExe(const std::string& path, Error* error) {
  if (!checkFolderChain(path, error)) return false;
  return StickyBit::setStickyBitAndRootOwnershipOnExe(path, error);
}

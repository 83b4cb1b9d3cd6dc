/*
 * Deletes a file, link or whole folder tree, depth first, since a folder can only be removed once
 * it is empty. Both public entry points examine the entry without following links, unlink anything
 * that is not a folder, and otherwise open the folder, empty it through removeContents and remove
 * it. The first failure stops the walk, and what was deleted by then stays deleted.
 */
#include "keelson/io/LocalTreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// Takes errno as a value, captured before logging can change it, and returns false so that callers
// can report and fail in one statement.
bool removeError(const std::string& path, int err, Error* error) {
  VTLogError("failed to remove %@: %s", path, strerror(err));
  setError(error, Error::make(kUnixErrorDomain, err, "failed to remove %@: %s", path, strerror(err)));
  return false;
}

// Removes everything inside the open folder `dirfd` (which it closes).
bool removeContents(int dirfd, const std::string& path, Error* error) {
  // On success the DIR owns dirfd, and closedir releases both; only when this call fails must
  // dirfd be closed by hand.
  DIR* dir = fdopendir(dirfd);
  if (!dir) {
    int err = errno;
    close(dirfd);
    return removeError(path, err, error);
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on error; only a changed errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) ok = removeError(path, errno, error);
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string childPath = path + "/" + name;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since it was listed is already gone, which is the wanted result.
      // The unlinkat calls below ignore ENOENT for the same reason.
      if (errno == ENOENT) continue;
      ok = removeError(childPath, errno, error);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was replaced by a link or file
      // after the fstatat above.
      int childfd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childfd < 0) {
        ok = removeError(childPath, errno, error);
        break;
      }
      // The call closes childfd on every path and has already filled `error` on failure. Each
      // level of depth keeps one folder open until its children are done.
      if (!removeContents(childfd, childPath, error)) {
        ok = false;
        break;
      }
      if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ok = removeError(childPath, errno, error);
      }
    } else if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
      ok = removeError(childPath, errno, error);
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool LocalTreeRemoval::removeItemAtPath(const std::string& path, Error* error) {
  struct stat st;
  // Unlike entries met inside a tree, a missing top-level item is an error.
  if (lstat(path.c_str(), &st) != 0) return removeError(path, errno, error);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0) return removeError(path, errno, error);
    return true;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return removeError(path, errno, error);
  if (!removeContents(fd, path, error)) return false;
  if (rmdir(path.c_str()) != 0) return removeError(path, errno, error);
  return true;
}

// All system calls go through dirfd and `name`; `path` serves only messages and the child paths
// built for them.
bool LocalTreeRemoval::removeItemNamed(int dirfd, const std::string& name, const std::string& path,
                                       Error* error) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return removeError(path, errno, error);
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0) return removeError(path, errno, error);
    return true;
  }
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return removeError(path, errno, error);
  if (!removeContents(fd, path, error)) return false;
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return removeError(path, errno, error);
  return true;
}

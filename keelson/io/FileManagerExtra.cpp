#include "keelson/io/FileManagerExtra.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/platform/HomeFolder.h"
#include "keelson/platform/LinkRule.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kUnixErrorDomain = "UnixErrorDomain";

std::mutex& volumesRootLock() {
  static std::mutex lock;
  return lock;
}

std::string& volumesRootValue() {
  static std::string root = "/Volumes";
  return root;
}

// Removes trailing slashes, keeping a lone "/".
std::string withoutTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// The folder that holds `path`: "/" above an absolute single component, "."
// above a relative one, so that walking up always ends at a folder that
// exists.
std::string parentPath(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return withoutTrailingSlashes(p.substr(0, slash));
}

std::string lastComponent(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isTopLevel(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  return p == "/" || p == ".";
}

Error unixError(int err, const char* format, const std::string& path) {
  return Error::make(kUnixErrorDomain, err, format, path, strerror(err));
}

// Whether `path` is the user's library folder ("<home>/Library"), the home
// folder or a level above them: the levels that may be symbolic links.
bool isAtOrAboveLibraryFolder(const std::string& path) {
  std::optional<std::string> home = HomeFolder::path();
  if (!home) return false;
  std::string library = withoutTrailingSlashes(*home);
  if (library == "/") library.clear();
  library += "/Library";
  const std::string p = withoutTrailingSlashes(path);
  if (p == "/") return true;
  return library == p || (library.size() > p.size() && library.compare(0, p.size(), p) == 0 &&
                          library[p.size()] == '/');
}

int openParentFolder(const std::string& parent);

// The user's library folder as written ("<home>/Library") and as resolved
// under the link rule (the form the per-user folders' paths are given in).
std::vector<std::string> libraryFolders() {
  std::vector<std::string> folders;
  std::optional<std::string> home = HomeFolder::path();
  if (!home) return folders;
  std::string library = withoutTrailingSlashes(*home);
  if (library == "/") library.clear();
  folders.push_back(library + "/Library");
  if (std::optional<std::string> resolved = HomeFolder::libraryPath()) {
    std::string r = withoutTrailingSlashes(*resolved);
    if (r != folders[0]) folders.push_back(r);
  }
  return folders;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Whether `path` is the user's library folder or lies in it: the per-user
// folders of caches and logs, which only their owner may enter.
bool isInLibraryFolder(const std::string& path) {
  const std::string p = withoutTrailingSlashes(path);
  for (const std::string& library : libraryFolders()) {
    if (isAtOrBelow(p, library)) return true;
  }
  return false;
}

// Narrows the programs' own folder "<home>/Library/Kiv", when `path` lies
// in it and it exists, to mode 0700: a folder left wider by an earlier
// version becomes private, and with it everything inside it. Its owner is
// not changed (a root run never hands over a folder that exists). Checked
// once per home folder and owner in a process; failures are logged.
void narrowOwnFolder(const std::string& path, uint32_t uid, uint32_t gid) {
  std::optional<std::string> home = HomeFolder::path();
  if (!home) return;
  static std::mutex lock;
  static std::vector<std::string> narrowed;  // home folder and owner
  const std::string key = *home + "\n" + std::to_string(uid) + ":" + std::to_string(gid);
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& done : narrowed) {
      if (done == key) return;
    }
  }
  const std::vector<std::string> libraries = libraryFolders();
  const std::string p = withoutTrailingSlashes(path);
  const std::string* library = nullptr;
  for (const std::string& candidate : libraries) {
    if (isAtOrBelow(p, candidate + "/Kiv")) library = &candidate;
  }
  if (!library) return;
  const std::string own = *library + "/Kiv";
  int libraryFd = openParentFolder(*library);
  if (libraryFd < 0) return;
  int fd = openat(libraryFd, "Kiv", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(libraryFd);
  if (fd < 0) {
    // Not there yet (it is made private when it is made) or not a folder.
    return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) {
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
      VTLogError("chmod(%@) error %d: %s", own, errno, strerror(errno));
    }
  }
  close(fd);
  std::lock_guard<std::mutex> guard(lock);
  narrowed.push_back(key);
}

// A descriptor of the existing folder `parent` to create a level in: opened
// without following a link, except at the levels that may be links, which
// are reached under the link rule. -1 with errno.
int openParentFolder(const std::string& parent) {
  if (!isAtOrAboveLibraryFolder(parent)) {
    return open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  int fd = LinkRule::openFolder(parent, false, 0);
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  return fd;
}

// lstat of `path`: 1 when something other than a symbolic link is there, 0
// when nothing is (or it cannot be looked at), -1 for a symbolic link, which
// is refused as a folder level (error filled), unless it is a level that may
// be a link and the link rule lets it lead to a folder.
int existsAsNonLink(const std::string& path, Error* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode) && isAtOrAboveLibraryFolder(path)) {
    int fd = LinkRule::openFolder(path, false, 0);
    if (fd >= 0) {
      close(fd);
      return 1;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    VTLogError("mkdir(%@) error %d: %s", path, ELOOP, strerror(ELOOP));
    setError(error, unixError(ELOOP, "failed to make directory %@: %s", path));
    return -1;
  }
  return 1;
}

bool mkdirError(const std::string& path, int err, Error* error) {
  VTLogError("mkdir(%@) error %d: %s", path, err, strerror(err));
  setError(error, unixError(err, "failed to make directory %@: %s", path));
  return false;
}

// Creates one level below an existing parent and gives it its mode (0700
// in the user's library folder, 0777 elsewhere) and the owner, all relative
// to a descriptor of the parent opened without following a link.
bool makeOneLevel(const std::string& path, uint32_t uid, uint32_t gid, Error* error) {
  const std::string parent = parentPath(path);
  const std::string name = lastComponent(path);
  const mode_t mode = isInLibraryFolder(path) ? 0700 : 0777;
  int dirfd = openParentFolder(parent);
  if (dirfd < 0) return mkdirError(path, errno, error);
  if (mkdirat(dirfd, name.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process made the same level meanwhile: a folder
    // there (not a link) is what was wanted, and its maker set it up.
    struct stat st;
    bool madeByOther = err == EEXIST && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
    close(dirfd);
    return madeByOther || mkdirError(path, err, error);
  }
  if (fchmodat(dirfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    VTLogError("chmod(%@) error %d: %s", path, errno, strerror(errno));
  }
  if (fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    VTLogError("chown(%@) error %d: %s", path, errno, strerror(errno));
  }
  close(dirfd);
  return true;
}

bool absentPathError(Error* error) {
  setError(error, Error::make(FileManagerExtra::kErrorDomain, FileManagerExtra::kErrorAbsentPath,
                              "ensureParentPathExistsForPath: path is nil"));
  return false;
}

}  // namespace

std::string FileManagerExtra::volumesRoot() {
  std::lock_guard<std::mutex> guard(volumesRootLock());
  return volumesRootValue();
}

void FileManagerExtra::setVolumesRoot(std::string path) {
  std::lock_guard<std::mutex> guard(volumesRootLock());
  volumesRootValue() = withoutTrailingSlashes(path);
}

bool FileManagerExtra::createDirectoryAtPath(const std::string& path, bool /*withIntermediateDirectories*/,
                                             uint32_t targetUID, uint32_t targetGID, Error* error) {
  if (path.empty()) return absentPathError(error);
  narrowOwnFolder(path, targetUID, targetGID);
  int existing = existsAsNonLink(path, error);
  if (existing < 0) return false;
  if (existing > 0) return true;

  const std::string parent = parentPath(path);
  if (parent == volumesRoot()) {
    setError(error, Error::make(kErrorDomain, kErrorVolumeNotMounted,
                                "Cannot create directory %@; must be mounted", path));
    return false;
  }
  if (!isTopLevel(path) &&
      !ensureParentPathExistsForPath(path, targetUID, targetGID, error)) {
    return false;
  }
  return makeOneLevel(path, targetUID, targetGID, error);
}

bool FileManagerExtra::ensureParentPathExistsForPath(const std::optional<std::string>& path,
                                                     uint32_t targetUID, uint32_t targetGID,
                                                     Error* error) {
  if (!path || path->empty()) return absentPathError(error);
  narrowOwnFolder(*path, targetUID, targetGID);
  const std::string parent = parentPath(*path);
  int existing = existsAsNonLink(parent, error);
  if (existing < 0) return false;
  if (existing > 0) return true;
  return createDirectoryAtPath(parent, true, targetUID, targetGID, error);
}

bool FileManagerExtra::ensureParentPathExistsForPath(const std::optional<std::string>& path,
                                                     const std::string& mountPoint,
                                                     uint32_t targetUID, uint32_t targetGID,
                                                     Error* error) {
  if (!path || path->empty()) return absentPathError(error);
  const std::string parent = parentPath(*path);
  int existing = existsAsNonLink(parent, error);
  if (existing < 0) return false;
  if (existing > 0) return true;
  struct stat st;
  if (stat(mountPoint.c_str(), &st) != 0) {
    setError(error, Error::make(kErrorDomain, kErrorVolumeNotMounted,
                                "Error creating directory %@: mount point %@ does not exist",
                                parent, mountPoint));
    return false;
  }
  return createDirectoryAtPath(parent, true, targetUID, targetGID, error);
}

namespace {

// Creates the file exclusively (never through a link). Returns the open
// descriptor, -1 with errno EEXIST when something is already there, or -1
// with the error filled.
int createEmptyFile(const std::string& path, Error* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0 && errno != EEXIST) {
    int err = errno;
    VTLogError("open(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "failed to open %@: %s", path));
    errno = err;
  }
  return fd;
}

bool touchTimes(const std::string& path, Error* error) {
  struct timespec times[2];
  times[0].tv_sec = time(nullptr);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    VTLogError("utimes(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "failed to change timestamps of %@: %s", path));
    return false;
  }
  return true;
}

bool touch(const std::string& path, const uint32_t* uid, const uint32_t* gid, Error* error) {
  int fd = createEmptyFile(path, error);
  if (fd < 0) return errno == EEXIST && touchTimes(path, error);
  bool ok = true;
  if (uid && fchown(fd, *uid, *gid) != 0) {
    int err = errno;
    VTLogError("fchown(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "failed to change ownership of %@: %s", path));
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace

bool FileManagerExtra::touchFileAtPath(const std::string& path, Error* error) {
  return touch(path, nullptr, nullptr, error);
}

bool FileManagerExtra::touchFileAtPath(const std::string& path, uint32_t targetUID,
                                       uint32_t targetGID, Error* error) {
  return touch(path, &targetUID, &targetGID, error);
}

bool FileManagerExtra::createUniqueTempDirectoryWithTemplate(const std::string& templatePath,
                                                             std::string* createdDirectory,
                                                             Error* error) {
  std::vector<char> buf(templatePath.begin(), templatePath.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    int err = errno;
    VTLogError("mkdtemp(%@) error %d: %s", templatePath, err, strerror(err));
    setError(error, unixError(err, "failed to make temporary directory with template %@: %s",
                              templatePath));
    return false;
  }
  if (createdDirectory) *createdDirectory = buf.data();
  return true;
}

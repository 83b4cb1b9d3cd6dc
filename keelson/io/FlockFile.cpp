#include "keelson/io/FlockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "keelson/io/FileManagerExtra.h"
#include "keelson/platform/LinkRule.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/WaitWatch.h"

FlockFile::FlockFile(std::string path) : path_(std::move(path)) {}

FlockFile::~FlockFile() { closeDescriptor(); }

void FlockFile::closeDescriptor() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (folderFd_ >= 0) {
    close(folderFd_);
    folderFd_ = -1;
  }
}

bool FlockFile::lockAndExecute(const std::function<void()>& block, Error* error) {
  if (!lockWithBlockUntilAvailable(true, error)) return false;
  block();
  if (!unlock(error)) return false;
  closeDescriptor();
  return true;
}

bool FlockFile::lockAndExecuteKeepingOpen(const std::function<void()>& block, Error* error) {
  bool locked = false;
  if (fd_ >= 0 && folderFd_ >= 0) {
    Error heldError;
    bool waitEnded = false;
    if (!lock(true, &heldError, &waitEnded)) {
      closeDescriptor();
      // A wait that its rule ended is not begun again on a fresh open.
      if (waitEnded) {
        setError(error, std::move(heldError));
        return false;
      }
    } else if (heldFileIsAtPath()) {
      locked = true;
    } else {
      // Removed or replaced since it was opened: the lock must be on the
      // file that the other holders open.
      closeDescriptor();
    }
  }
  if (!locked) {
    closeDescriptor();
    if (!open(true, error) || !lock(true, error)) {
      closeDescriptor();
      return false;
    }
  }
  block();
  if (!unlock(error)) {
    closeDescriptor();
    return false;
  }
  return true;
}

bool FlockFile::heldFileIsAtPath() const {
  const size_t slash = path_.rfind('/');
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  struct stat st {};
  if (fstatat(folderFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

bool FlockFile::tryLock(Error* error) { return lockWithBlockUntilAvailable(false, error); }

bool FlockFile::lockWithBlockUntilAvailable(bool wait, Error* error) {
  // A second lock through the same object starts from a fresh open.
  closeDescriptor();
  return open(false, error) && lock(wait, error);
}

bool FlockFile::open(bool keepFolder, Error* error) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = owner.uid();
  const uint32_t gid = owner.gid();
  if (!FileManagerExtra::ensureParentPathExistsForPath(path_, uid, gid, error)) return false;

  // The folder is reached under the link rule (a root run follows only
  // root's links on the way), the file itself never through a link.
  const size_t slash = path_.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  int fd = -1;
  int dirfd = LinkRule::openFolder(folder, false, 0);
  if (dirfd < 0) {
    errno = -dirfd;
  } else {
    fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                0777);
    int e = errno;
    if (keepFolder && fd >= 0) {
      folderFd_ = dirfd;
    } else {
      close(dirfd);
    }
    errno = e;
  }
  if (fd < 0) {
    int e = errno;
    VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to open lock file %@: %s", path_,
                                strerror(e)));
    return false;
  }
  fd_ = fd;

  // Only a plain file of our own may get a new owner: a hard link planted at
  // the path would otherwise hand another file to the cache owner.
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    int e = errno;
    VTLogError("fstat(%@) error %d: %s", path_, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to open lock file %@: %s", path_,
                                strerror(e)));
    return false;
  }
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    VTLogError("lock file %@ is not a regular file with a single link", path_);
    setError(error, Error::make(kErrorDomain, kErrorNotAPlainFile,
                                "lock file %@ is not a regular file with a single link", path_));
    return false;
  }

  if (fchown(fd_, uid, gid) != 0) {
    int e = errno;
    setError(error, Error::make(kUnixErrorDomain, e, "chown(%@, %d, %d): %s", path_, uid, gid,
                                strerror(e)));
    return false;
  }
  if (fchmod(fd_, 0777) != 0) {
    int e = errno;
    VTLogError("chmod(%@) error %d: %s", path_, e, strerror(e));
  }
  return true;
}

bool FlockFile::lock(bool wait, Error* error, bool* waitEnded) {
  std::optional<WaitWatch> watch;
  // Locks of this process's other threads are held for moments: the pause
  // between tries starts short and grows to kWaitStep.
  std::chrono::microseconds pause{1000};
  int rc;
  for (;;) {
    rc = flock(fd_, LOCK_EX | LOCK_NB);
    if (rc == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || !wait) break;
    // Held elsewhere: waited for in steps, under the thread's wait rule.
    if (!watch) {
      watch.emplace(WaitListener::Kind::kLock, path_);
      watch->setLimit([this](double seconds) {
        return Error::make(kErrorDomain, kErrorWaitLimit,
                           "failed to lock %@: another process has held it for %.0f seconds", path_, seconds);
      });
    }
    Error ended;
    if (!watch->step(&ended)) {
      VTLogError("flock(%@): %@", path_, ended);
      if (waitEnded) *waitEnded = true;
      setError(error, std::move(ended));
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, kWaitStep);
  }

  int e = errno;
  VTLogError("flock(%@) error %d: %s", path_, e, strerror(e));
  if (e == EWOULDBLOCK) {
    setError(error, Error::make(kErrorDomain, kErrorInUse,
                                "failed to lock %@ because it was in use: %s", path_,
                                strerror(EWOULDBLOCK)));
  } else {
    setError(error,
             Error::make(kUnixErrorDomain, e, "failed to lock %@: %s", path_, strerror(e)));
  }
  return false;
}

bool FlockFile::unlock(Error* error) {
  if (flock(fd_, LOCK_UN) != 0) {
    int e = errno;
    VTLogError("failed to unlock %@: %s", path_, strerror(e));
    setError(error,
             Error::make(kUnixErrorDomain, e, "failed to unlock %@: %s", path_, strerror(e)));
    return false;
  }
  return true;
}

/*
 * Keeps installs apart with an exclusive flock on one root-owned file. acquire gets a checked
 * descriptor from openLockFile, then tries the lock at short intervals until it succeeds or the
 * time is up. The descriptor in fd_ stands for the lock: it is stored only once the lock is held,
 * and closing it in release or the destructor gives the lock up.
 */
#include "commandline/lib/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kFileName = "install.lock";
constexpr const char* kRefusal = "refusing to lock the install with";
// How often a held lock is tried again.
constexpr auto kRetryInterval = std::chrono::milliseconds(20);

// `format` must take the path first and the errno text second.
Error unixError(const char* format, const char* path) {
  int e = errno;
  return Error::make(kUnixErrorDomain, e, format, path, strerror(e));
}

Error refusal(const char* path, const char* why) {
  return Error::make(InstallLock::errorDomain(), -1, "%s %@: %s", kRefusal, path, why);
}

// The lock file, opened and checked; -1 with the error.
int openLockFile(Error* error) {
  // An existing folder is fine here, since its owner and mode are checked below in either case.
  if (mkdir(InstallLock::kFolder, 0755) != 0 && errno != EEXIST) {
    setError(error, unixError("failed to create %@: %s", InstallLock::kFolder));
    return -1;
  }
  int folder = open(InstallLock::kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    setError(error, unixError("failed to open %@: %s", InstallLock::kFolder));
    return -1;
  }
  struct stat st {};
  if (fstat(folder, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    setError(error, refusal(InstallLock::kFolder, "it is not a folder of root's that only root may change"));
    return -1;
  }
  // Opened relative to the folder just checked, not by path. O_NONBLOCK and O_NOCTTY keep a FIFO
  // or terminal of that name from blocking the open or becoming the controlling terminal.
  int fd = openat(folder, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  // Saved because the close may change errno.
  int e = errno;
  close(folder);
  if (fd < 0) {
    errno = e;
    setError(error, unixError("failed to open %@: %s", InstallLock::kPath));
    return -1;
  }
  struct stat named {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_nlink != 1) {
    close(fd);
    setError(error, refusal(InstallLock::kPath, "it is not a file of root's that only root may change"));
    return -1;
  }
  // Every folder above it root's alone, and the path still names the file
  // that was opened.
  if (!HelperPermissions::checkFolderChain(InstallLock::kPath, kRefusal, error) ||
      lstat(InstallLock::kPath, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    close(fd);
    // An error already set by the folder check is kept, as it says more.
    if (error && error->isEmpty()) *error = refusal(InstallLock::kPath, "it was replaced while it was opened");
    return -1;
  }
  return fd;
}

}  // namespace

InstallLock::~InstallLock() { release(); }

void InstallLock::release() {
  if (fd_ >= 0) close(fd_);
  // Makes a second release do nothing.
  fd_ = -1;
}

bool InstallLock::acquire(int waitSeconds, Error* error) {
  // A lock still held here must go first: flock treats a newly opened descriptor as another
  // holder, so the object would wait for itself.
  release();
  int fd = openLockFile(error);
  if (fd < 0) return false;
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the wait unaffected by changes of the system time.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  bool waiting = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // A lock held elsewhere and an interrupted call both lead to another try.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      setError(error, unixError("failed to lock %@: %s", kPath));
      close(fd);
      return false;
    }
    // Checked after a try, so waitSeconds 0 still makes one attempt.
    if (Clock::now() >= deadline) {
      close(fd);
      setError(error, Error::make(errorDomain(), -1,
                                  "another install of the application is under way: gave up waiting for %@ after %d "
                                  "seconds",
                                  kPath, waitSeconds));
      return false;
    }
    // Logged once per wait, not at each try.
    if (!waiting) VTLogInfo("another install of the application is under way; waiting for %@", kPath);
    waiting = true;
    std::this_thread::sleep_for(kRetryInterval);
  }
  if (waiting) VTLogInfo("the other install has ended");
  fd_ = fd;
  return true;
}

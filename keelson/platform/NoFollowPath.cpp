/*
 * Holds one entry through a descriptor and applies owner, mode and time changes to it. Each
 * opening call first drops the previous entry, then passes the new descriptor to finishOpen, which
 * records the type that later calls branch on. The fchmod and futimens calls refuse O_PATH
 * descriptors, so those changes go through procPath, while an adopted descriptor is used directly.
 * Changes to an object that holds nothing give EBADF.
 */
#include "keelson/platform/NoFollowPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

NoFollowPath::~NoFollowPath() { close(); }

void NoFollowPath::close() {
  // After adopt both members hold the same number, which must be closed only once.
  if (readFd_ >= 0 && readFd_ != fd_) ::close(readFd_);
  if (fd_ >= 0) ::close(fd_);
  if (linkDirFd_ >= 0) ::close(linkDirFd_);
  fd_ = readFd_ = linkDirFd_ = -1;
  adopted_ = false;
  type_ = 0;
  linkName_.clear();
}

// Owns fd from here on: it is closed on failure too, with errno saved first because close may
// change it.
int NoFollowPath::finishOpen(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  type_ = st.st_mode & S_IFMT;
  return 0;
}

int NoFollowPath::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  return finishOpen(fd);
}

int NoFollowPath::openAt(int dirfd, const std::string& name) {
  close();
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int err = finishOpen(fd)) return err;
  if (isSymbolicLink()) {
    // The duplicate lets the caller close its own folder; if it cannot be made, setTimes just has
    // no fallback.
    linkDirFd_ = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    linkName_ = name;
  }
  return 0;
}

int NoFollowPath::openFolderAt(int dirfd, const std::string& name) {
  close();
  // O_DIRECTORY with O_NOFOLLOW refuses a link as well as anything else
  // that is not a folder.
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  return finishOpen(fd);
}

int NoFollowPath::adopt(int fd) {
  close();
  if (int err = finishOpen(fd)) return err;
  adopted_ = true;
  readFd_ = fd;
  return 0;
}

int NoFollowPath::stat(struct stat* st) const {
  if (fd_ < 0) return EBADF;
  return fstat(fd_, st) == 0 ? 0 : errno;
}

int NoFollowPath::changeOwner(uid_t uid, gid_t gid) const {
  if (fd_ < 0) return EBADF;
  // The empty name makes the call act on the descriptor itself, a link included.
  return fchownat(fd_, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int NoFollowPath::changeMode(mode_t mode) const {
  if (fd_ < 0) return EBADF;
  if (isSymbolicLink()) return EOPNOTSUPP;
  if (adopted_) return fchmod(fd_, mode) == 0 ? 0 : errno;
  return chmod(procPath().c_str(), mode) == 0 ? 0 : errno;
}

int NoFollowPath::setTimes(const struct timespec times[2]) const {
  if (fd_ < 0) return EBADF;
  if (adopted_) return futimens(fd_, times) == 0 ? 0 : errno;
  if (!isSymbolicLink()) {
    return utimensat(AT_FDCWD, procPath().c_str(), times, 0) == 0 ? 0 : errno;
  }
  if (utimensat(fd_, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return 0;
  int err = errno;
  // Kernels before 5.8 take no empty name here: set the times through the
  // link's name in its held folder, once that name is seen to be this link.
  if ((err != EINVAL && err != ENOENT) || linkDirFd_ < 0) return err;
  struct stat mine {}, named {};
  if (fstat(fd_, &mine) != 0) return errno;
  if (fstatat(linkDirFd_, linkName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return ENOENT;
  return utimensat(linkDirFd_, linkName_.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int NoFollowPath::readDescriptor() const {
  if (readFd_ >= 0) return readFd_;
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (!isRegularFile() && !isDirectory()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // O_NOFOLLOW must not be given here: the /proc entry is itself a link that has to be followed. A
  // failed open leaves -1, so the next call tries again.
  readFd_ = ::open(procPath().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return readFd_;
}

std::string NoFollowPath::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

#include "keelson/platform/NoFollowPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

NoFollowPath::~NoFollowPath() {
  if (fd_ >= 0) close(fd_);
}

int NoFollowPath::open(const std::string& path) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int NoFollowPath::stat(struct stat* st) const {
  if (fd_ < 0) return EBADF;
  return fstat(fd_, st) == 0 ? 0 : errno;
}

int NoFollowPath::changeOwner(uid_t uid, gid_t gid) const {
  if (fd_ < 0) return EBADF;
  return fchownat(fd_, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int NoFollowPath::changeMode(mode_t mode) const {
  struct stat st {};
  if (int rc = stat(&st)) return rc;
  if (S_ISLNK(st.st_mode)) return EOPNOTSUPP;
  return chmod(procPath().c_str(), mode) == 0 ? 0 : errno;
}

std::string NoFollowPath::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

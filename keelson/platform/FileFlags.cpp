/*
 * Reads and changes the no-dump flag through a descriptor open for reading. The path forms get
 * theirs from openEntry() and close it; the held forms borrow the entry's and leave it open. Both
 * then share the two descriptor helpers. Reading turns a failure into 0, while setting returns the
 * errno value itself.
 */
#include "keelson/platform/FileFlags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "keelson/platform/NoFollowPath.h"

namespace {

// A descriptor for reading of the regular file or folder at the path itself;
// -1 with errno set otherwise.
int openEntry(const std::string& path) {
  int pathFD = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pathFD < 0) return -1;
  struct stat st {};
  if (fstat(pathFD, &st) != 0) {
    int err = errno;
    close(pathFD);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    close(pathFD);
    errno = EOPNOTSUPP;
    return -1;
  }
  // The /proc name of an open descriptor reaches the entry that was checked,
  // whatever has happened to its path since.
  std::string procPath = "/proc/self/fd/" + std::to_string(pathFD);
  // An O_PATH descriptor does not serve ioctl, so the entry is opened a second time for reading.
  int fd = open(procPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // close() may overwrite errno, and setNoDump() returns the value that this open left.
  int err = errno;
  close(pathFD);
  errno = err;
  return fd;
}

uint64_t flagsOfDescriptor(int fd) {
  int inodeFlags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inodeFlags) != 0) return 0;
  return (inodeFlags & FS_NODUMP_FL) ? FileFlags::kNoDump : 0;
}

int setNoDumpOfDescriptor(int fd, bool noDump) {
  int inodeFlags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &inodeFlags) != 0) return errno;
  // FS_IOC_SETFLAGS replaces the whole set, so the new value starts from the flags just read. With
  // 0x80 read and noDump true, 0xc0 is written, as FS_NODUMP_FL is 0x40. An unchanged value skips
  // the write and so needs no right to change flags.
  int wanted = noDump ? (inodeFlags | FS_NODUMP_FL) : (inodeFlags & ~FS_NODUMP_FL);
  if (wanted != inodeFlags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
  return 0;
}

}  // namespace

uint64_t FileFlags::flagsOfPath(const std::string& path) {
  int fd = openEntry(path);
  if (fd < 0) return 0;
  uint64_t flags = flagsOfDescriptor(fd);
  close(fd);
  return flags;
}

int FileFlags::setNoDump(const std::string& path, bool noDump) {
  int fd = openEntry(path);
  if (fd < 0) return errno;
  int rc = setNoDumpOfDescriptor(fd, noDump);
  close(fd);
  return rc;
}

uint64_t FileFlags::flagsOf(const NoFollowPath& entry) {
  int fd = entry.readDescriptor();
  return fd < 0 ? 0 : flagsOfDescriptor(fd);
}

int FileFlags::setNoDump(const NoFollowPath& entry, bool noDump) {
  int fd = entry.readDescriptor();
  // Relies on errno still holding the reason when the descriptor is negative; a 0 there would read
  // as success.
  return fd < 0 ? errno : setNoDumpOfDescriptor(fd, noDump);
}

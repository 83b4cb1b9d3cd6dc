#pragma once
// One file-system entry held open by an O_PATH|O_NOFOLLOW descriptor, so that
// owner, mode and ACL changes reach exactly the entry that was opened (even if
// its path is replaced afterwards) and never the target of a symbolic link.
// A symbolic link at the path is opened as the link itself.
//
// Linux has no mode on symbolic links: changeMode of a link fails with
// EOPNOTSUPP. Calls that only take a path reach the entry through procPath()
// ("/proc/self/fd/N"), which the kernel resolves to the open entry itself.
//
// Results are 0 or an errno value. Not copyable; one thread at a time. The
// descriptor is closed when the object is destroyed.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class NoFollowPath {
 public:
  NoFollowPath() = default;
  ~NoFollowPath();
  NoFollowPath(const NoFollowPath&) = delete;
  NoFollowPath& operator=(const NoFollowPath&) = delete;

  // Opens the entry at `path` (closing one opened before).
  int open(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }

  int stat(struct stat* st) const;
  int changeOwner(uid_t uid, gid_t gid) const;
  int changeMode(mode_t mode) const;
  // "/proc/self/fd/N" for the open descriptor.
  std::string procPath() const;

 private:
  int fd_ = -1;
};

#pragma once
// One file-system entry held open by a descriptor that never followed a
// symbolic link at the entry's own name, so that owner, mode, time,
// attribute and ACL changes reach exactly the entry that was opened (even if
// its name is replaced afterwards) and never the target of a symbolic link.
// A symbolic link at the name is opened as the link itself.
//
// The entry is opened with O_PATH|O_NOFOLLOW, either by a path (open) or by
// a name inside a folder that is itself held open (openAt, openFolderAt):
// a walk from one held folder to the next never resolves a path string, so
// a link swapped in for a level by another user leads nowhere. A file that
// the caller has just created can be adopted with its own descriptor.
// Calls that only take a path reach the entry through procPath()
// ("/proc/self/fd/N"), which the kernel resolves to the open entry itself.
//
// Linux has no mode on symbolic links: changeMode of a link fails with
// EOPNOTSUPP. Times of a link are set on the link itself.
//
// Results are 0 or an errno value. Not copyable; one thread at a time (a
// folder held by shared_ptr may be used by several threads for *at calls,
// which do not change the object). The descriptors are closed when the
// object is destroyed.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

class NoFollowPath {
 public:
  NoFollowPath() = default;
  ~NoFollowPath();
  NoFollowPath(const NoFollowPath&) = delete;
  NoFollowPath& operator=(const NoFollowPath&) = delete;

  // Opens the entry at `path` (closing one opened before).
  int open(const std::string& path);
  // Opens the entry `name` (one path component) inside the folder open as
  // `dirfd`, without following a link at `name`.
  int openAt(int dirfd, const std::string& name);
  // The same, but the entry must be a folder: ENOTDIR for anything else, a
  // symbolic link included.
  int openFolderAt(int dirfd, const std::string& name);
  // Takes over `fd`, an open descriptor (not O_PATH) of a file the caller
  // has just created; it is closed with this object.
  int adopt(int fd);
  bool isOpen() const { return fd_ >= 0; }
  // The descriptor, for *at calls relative to an open folder.
  int fd() const { return fd_; }

  // The S_IFMT bits of the entry as it was opened.
  mode_t fileType() const { return type_; }
  bool isSymbolicLink() const { return S_ISLNK(type_); }
  bool isDirectory() const { return S_ISDIR(type_); }
  bool isRegularFile() const { return S_ISREG(type_); }

  int stat(struct stat* st) const;
  int changeOwner(uid_t uid, gid_t gid) const;
  int changeMode(mode_t mode) const;
  // Access and modification time (utimensat semantics) of the entry itself.
  int setTimes(const struct timespec times[2]) const;
  // A descriptor open for reading of a regular file or folder, for the calls
  // that need one (inode-flag ioctls): the adopted descriptor, or one
  // reopened through procPath() on first use and kept. -1 with errno set
  // (EOPNOTSUPP for any other kind of entry). Calling it before a folder's
  // mode is restricted keeps the descriptor usable afterwards.
  int readDescriptor() const;
  // "/proc/self/fd/N" for the open descriptor.
  std::string procPath() const;

 private:
  void close();
  int finishOpen(int fd);

  int fd_ = -1;
  mutable int readFd_ = -1;
  bool adopted_ = false;
  mode_t type_ = 0;
  // For a link opened with openAt: its folder and name, for setting its
  // times on kernels that cannot set them through the link's descriptor.
  int linkDirFd_ = -1;
  std::string linkName_;
};

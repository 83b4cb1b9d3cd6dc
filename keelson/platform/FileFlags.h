#pragma once
// BSD file flags on Linux. Of the BSD flags only UF_NODUMP (0x1, "do not
// dump") has a Linux counterpart: the inode flag FS_NODUMP_FL of regular
// files and folders, read and changed with FS_IOC_GETFLAGS/FS_IOC_SETFLAGS.
// Every other BSD flag has none and is neither read nor set here.
//
// The entry is opened without following a symbolic link at the path (an
// O_PATH|O_NOFOLLOW descriptor, reopened for reading through /proc only
// after it has been seen to be a regular file or folder), so no flag ever
// reaches a link's target and no device or pipe is ever opened.
// Both calls also come for an entry held open by NoFollowPath, read and
// changed through its read descriptor (NoFollowPath::readDescriptor).
// Stateless; any thread.
#include <sys/stat.h>

#include <cstdint>
#include <string>

class NoFollowPath;

class FileFlags {
 public:
  FileFlags() = delete;

  static constexpr uint64_t kNoDump = 0x1;  // UF_NODUMP
  // The BSD flags that Linux can keep.
  static constexpr uint64_t kSupportedFlags = kNoDump;

  // The BSD flags of the entry at `path` as far as Linux keeps them:
  // UF_NODUMP when a regular file or folder has FS_NODUMP_FL, else 0; also 0
  // for any other entry and when the inode flags cannot be read (an entry
  // the process may not open, a file system without inode flags).
  static uint64_t flagsOfPath(const std::string& path);
  // Sets or clears FS_NODUMP_FL of the regular file or folder at `path`,
  // leaving its other inode flags as they are. 0 or an errno value
  // (EOPNOTSUPP for any other kind of entry).
  static int setNoDump(const std::string& path, bool noDump);
  // The same for a held entry.
  static uint64_t flagsOf(const NoFollowPath& entry);
  static int setNoDump(const NoFollowPath& entry, bool noDump);
};

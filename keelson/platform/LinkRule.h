#pragma once
// Which symbolic links this process may follow on its way to the user's own
// folders (the home folder, "Library" and the log folder), and path walks
// that apply that rule level by level.
//
// The rule: a process without root's rights follows any link, since the
// kernel applies that user's own rights to whatever the link leads to; a
// root process follows a link only when root owns it, so a link that another
// user planted never steers root into a folder that user may not write.
//
// The walks look at every existing level with fstatat(AT_SYMLINK_NOFOLLOW)
// relative to a descriptor of the level above (opened O_PATH|O_NOFOLLOW), so
// the rule is applied to each link on the way, including links inside link
// targets; at most 40 links are followed in one walk.
//
// Results are 0 (or a descriptor) and errno values: ELOOP for a refused
// link or too many links, ENOTDIR for a level that is not a folder, and the
// errors of the system calls. Thread-safe; no state.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class LinkRule {
 public:
  LinkRule() = delete;

  static constexpr int kMaximumLinks = 40;

  // True when this process may follow the link `linkStat` describes (the
  // result of lstat or fstatat(AT_SYMLINK_NOFOLLOW) of the link itself).
  static bool mayFollow(const struct stat& linkStat);

  // Turns `path` into an absolute path without symbolic links, following
  // each link on the way under the rule. "." and ".." are resolved on the
  // way; a relative path is taken from the current folder. From the first
  // level that does not exist on, the rest of the path is kept as written.
  // Returns 0 or an errno value (`resolved` is then unchanged).
  static int resolvePath(const std::string& path, std::string* resolved);

  // Opens the folder at `path` as an O_PATH|O_DIRECTORY descriptor, walking
  // as resolvePath does. With `create`, each missing level is made with
  // mkdirat(`mode`, before the file-creation mask) and then opened without
  // following a link; without it a missing level fails with ENOENT. A level
  // that another process makes at the same moment counts as made. Returns
  // the descriptor (the caller closes it) or -errno.
  static int openFolder(const std::string& path, bool create, mode_t mode);
};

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

#include <functional>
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

  // Where a walk stopped, for callers that report it in their own words.
  struct Stop {
    enum Kind {
      kNone,          // it did not stop
      kOpen,          // a level could not be opened or looked at (also ENOENT)
      kCreate,        // mkdirat of a missing level failed
      kRefusedLink,   // a link the rule does not follow (ELOOP)
      kTooManyLinks,  // more than kMaximumLinks links (ELOOP)
      kNotAFolder,    // a level that is neither a folder nor a link (ENOTDIR)
    };
    Kind kind = kNone;
    int error = 0;
    // The path up to the level as the caller wrote it (a relative path
    // stays relative); a level of a followed link's target is named by the
    // link's folder and the target's text.
    std::string level;
    uid_t linkOwner = 0;  // for kRefusedLink: the owner of that link
  };

  // Called for each level the walk made, with an O_PATH descriptor of the
  // new folder and its path as Stop::level gives it, before the walk goes
  // on below it.
  using MadeLevel = std::function<void(int fd, const std::string& level)>;

  // openFolder, telling `madeLevel` (which may be empty) about each level it
  // made and filling `stop` (which may be null) when it fails.
  static int openFolder(const std::string& path, bool create, mode_t mode, const MadeLevel& madeLevel,
                        Stop* stop);
};

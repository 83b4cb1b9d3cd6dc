#pragma once
// Whole-tree operations of the installers, done in process so that every
// result is checked and no symbolic link is ever followed: each level is
// opened relative to its parent's descriptor with O_NOFOLLOW, and owners and
// modes are changed with the *at calls and AT_SYMLINK_NOFOLLOW (a link's
// own owner; links have no mode on Linux).
//
// Errors: "UnixErrorDomain" with errno and a text naming the call and the
// path. Stateless; one thread per tree.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class FileTree {
 public:
  FileTree() = delete;

  // The deepest tree the walks below (and the bundle checks) accept: an
  // entry at most this many levels below the tree's top. Far beyond any
  // application bundle; a deeper tree fails the walk with ELOOP, and each
  // walk holds at most a few descriptors per level. removeTree alone takes
  // trees of any depth.
  static constexpr int kMaxTreeDepth = 256;

  // Removes the entry at `path` with everything below it; a link is
  // removed, never its target. A missing path is success.
  static bool removeTree(const std::string& path, Error* error);

  // What a copy of a tree needs: the data bytes of its regular files
  // (holes not counted) and the number of its entries.
  struct Size {
    uint64_t dataBytes = 0;
    uint64_t entries = 0;
  };
  // The device and inode of a file.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct CopyOptions {
    // Files (by path relative to the tree) that must be these very files;
    // a copy that finds another file there, or none, fails.
    std::map<std::string, Identity> pinned;
    // The most data bytes and entries the copy may make (the tree's
    // measured size); a tree that has grown since fails the copy.
    uint64_t maxDataBytes = UINT64_MAX;
    uint64_t maxEntries = UINT64_MAX;
  };

  // Measures the tree below the open folder `fd` without following links.
  static std::optional<Size> measureTree(int fd, const std::string& shown, Error* error);
  // Fails with "UnixErrorDomain" ENOSPC unless the file system holding
  // `folder` has the blocks and inodes a copy of that size needs.
  static bool checkFreeSpace(const std::string& folder, const Size& size, Error* error);
  // The identity of the entry at `relative` below the open folder `fd`,
  // found without following a link at any level; nothing when it is missing.
  static std::optional<Identity> identityAt(int fd, const std::string& relative);

  // Copies the folder `from` to the new path `to` (which must not exist):
  // folders, regular files (bytes and permission bits, set-id bits
  // dropped; holes stay holes) and links (their targets as they are). Files
  // are created with mode 0600 and get their mode once written; folders get
  // theirs once filled. The source is measured first, and nothing is made
  // unless the file system of `to` has room for it. Anything but folders,
  // files and links fails the copy, which leaves `to` partly made (the
  // caller removes it).
  static bool copyTree(const std::string& from, const std::string& to, Error* error);
  // The same from the open folder `from` (`fromShown` names it in errors),
  // without the space check (the caller's), within `options`.
  static bool copyTree(int from, const std::string& fromShown, const std::string& to, const CopyOptions& options,
                       Error* error);

  // Owner 0:0 on every entry and the group and other write bits removed
  // from every folder and file.
  static bool setRootOwnershipAndRemoveGroupOtherWrite(const std::string& path, Error* error);
};

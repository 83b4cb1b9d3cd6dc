#pragma once
// Whole-tree operations of the installers, done in process so that every
// result is checked and no symbolic link is ever followed: each level is
// opened relative to its parent's descriptor with O_NOFOLLOW, and owners and
// modes are changed with the *at calls and AT_SYMLINK_NOFOLLOW (a link's
// own owner; links have no mode on Linux).
//
// Errors: "UnixErrorDomain" with errno and a text naming the call and the
// path. Stateless; one thread per tree.
#include <string>

#include "keelson/shared/Error.h"

class FileTree {
 public:
  FileTree() = delete;

  // Removes the entry at `path` with everything below it; a link is
  // removed, never its target. A missing path is success.
  static bool removeTree(const std::string& path, Error* error);

  // Copies the folder `from` to the new path `to` (which must not exist):
  // folders, regular files (bytes and permission bits, set-id bits
  // dropped) and links (their targets as they are). Files are created with
  // mode 0600 and get their mode once written; folders get theirs once
  // filled. Anything else fails the copy, which leaves `to` partly made
  // (the caller removes it).
  static bool copyTree(const std::string& from, const std::string& to, Error* error);

  // Owner 0:0 on every entry and the group and other write bits removed
  // from every folder and file.
  static bool setRootOwnershipAndRemoveGroupOtherWrite(const std::string& path, Error* error);
};

#pragma once
// Removal of a file-system entry with everything below it, never following a
// symbolic link: a link is removed itself, and folders are walked through
// descriptors opened with O_NOFOLLOW, so a link planted inside the tree (or
// swapped in while it is removed) never leads the removal outside it.
//
// Errors: "UnixErrorDomain" with the errno value and "failed to remove %@:
// %s" naming the entry that could not be removed (ENOENT when nothing is at
// the path). Class operations only; any thread.
#include <string>

#include "keelson/shared/Error.h"

class LocalTreeRemoval {
 public:
  LocalTreeRemoval() = delete;
  static bool removeItemAtPath(const std::string& path, Error* error);
  // The same for the entry `name` (one path component) inside the folder
  // open as `dirfd`; `path` names the entry in messages.
  static bool removeItemNamed(int dirfd, const std::string& name, const std::string& path, Error* error);
};

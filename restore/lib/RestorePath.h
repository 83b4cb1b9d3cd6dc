#pragma once
// Paths of the restored tree. Entry names come from tree records, that is
// from outside: a name becomes a path component only when it is a plain
// name (not empty, ".", "..", and without "/" or NUL), so no entry can reach
// outside the destination.
//
// The restore reaches its destination once, through openFolder, and from
// then on works only relative to held folders (NoFollowPath), never through
// a path string again.
#include <memory>
#include <string>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class RestorePath {
 public:
  static bool isValidEntryName(const std::string& name);

  // Splits a destination path into the folder that holds it and its last
  // component ("/a/b/" gives "/a" and "b"; "b" gives "." and "b"; "/" gives
  // "/" and an empty name: the folder itself). An empty path, or one whose
  // last component is "." or "..", fails with "RetrieverErrorDomain" -1
  // "invalid destination path %@".
  static bool splitDestination(const std::string& path, std::string* folder, std::string* name,
                               Error* error);

  // The most bytes of a symbolic link's recorded target.
  static constexpr uint64_t kMaxLinkTargetLength = 64 * 1024;

  // Makes the symbolic link `name` inside `folder` (shown as `path`) to the
  // recorded target `target`, which must be UTF-8, not empty and without
  // NUL (else -1 "invalid symbolic link target for %@" in `errorDomain`). A
  // failing symlinkat is logged and is a "UnixErrorDomain" error "failed to
  // create symlink %@ to %@: %s".
  static bool makeLink(const NoFollowPath& folder, const std::string& name, const std::string& path,
                       const Data& target, const std::string& errorDomain, Error* error);

  // Opens the folder at `path` (absolute, or relative to the working
  // folder) level by level, creating each missing level with mode 0755 and
  // the owner uid:gid. Levels that exist are the user's: a run with only the
  // real user's rights follows symbolic links among them (the kernel applies
  // that user's rights), a run as root follows one only when root owns it,
  // since any other owner could point it anywhere. Nothing that is not a
  // folder or an allowed link is taken for a level.
  //
  // Errors ("UnixErrorDomain", errno): ENOTDIR "%@ exists and is not a
  // directory"; ELOOP "not following symbolic link %@: it is not owned by
  // root"; "failed to create directory %@: %s"; "failed to open directory
  // %@: %s" (also for more than 40 links).
  static std::shared_ptr<NoFollowPath> openFolder(const std::string& path, uint32_t uid, uint32_t gid,
                                                  Error* error);
};

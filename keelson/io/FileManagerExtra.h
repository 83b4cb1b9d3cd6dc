#pragma once
// File-system operations that create the folders (and a few files) of the
// system's caches with one chosen owner, usually the process-wide cache owner
// (CacheOwnership), whatever ids the process runs with.
//
// Folders are created level by level from the top down; each level that is
// created gets the owner uid:gid and its mode, set explicitly so that the
// file-creation mask has no effect: 0700 for the user's library folder
// ("<home>/Library") and every level in it (the per-user folders of caches
// and logs, which only the user acted for may enter; the processes sharing
// a cache all run as that user or as root), 0777 elsewhere. A level that
// already exists keeps its mode and owner, with one exception: the
// programs' own folder "<home>/Library/Kiv", when an operation works below
// it, is narrowed to 0700 (its owner unchanged) once per process, so that a
// folder an earlier version made wider becomes private together with
// everything in it.
//
// Safety: each level is created with mkdirat() relative to a descriptor of
// its parent opened with O_NOFOLLOW, and its mode and owner are set with
// fchmodat/fchownat(AT_SYMLINK_NOFOLLOW) on that descriptor, never by path.
// A level that the operation looks at (the parent of the path, each missing
// level, and the first existing level above them) and that exists as a
// symbolic link is never taken for a folder: the operation fails with
// "UnixErrorDomain" ELOOP ("failed to make directory %@: %s"), so a planted
// link cannot redirect what is created nor have its target's owner or mode
// changed. Levels above the first existing one are the caller's and are not
// examined. The exception are the levels that may be links: the user's home
// folder, its "Library" folder and the levels above them (HomeFolder; a
// linked home is common). A link there is taken for the folder it leads to
// when the link rule allows it (LinkRule: a run with only the user's rights
// follows it, a root run only when root owns every link on the way).
//
// A folder directly under the volumes root ("/Volumes") is never created, so
// a missing external volume is reported instead of being replaced by a
// folder on the start-up disk.
//
// Errors: "UnixErrorDomain" with the errno value for system-call failures
// (also logged at error level); "NSFileManagerExtraErrorDomain" -1 for an
// absent path and -35 for a missing mount point. The error out-parameter may
// be null. No state of its own beyond the volumes root; no locks. When two threads
// or processes create the same missing folder at once, both succeed (a
// folder found in place of EEXIST counts as made).
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class FileManagerExtra {
 public:
  static constexpr const char* kErrorDomain = "NSFileManagerExtraErrorDomain";
  static constexpr int64_t kErrorAbsentPath = -1;
  static constexpr int64_t kErrorVolumeNotMounted = -35;

  FileManagerExtra() = delete;

  // Makes sure the folder that holds `path` exists, creating every missing
  // level. An absent (or empty) path fails with -1 "ensureParentPathExistsForPath:
  // path is nil". A parent that exists as anything but a symbolic link
  // (even a regular file) counts as existing.
  static bool ensureParentPathExistsForPath(const std::optional<std::string>& path,
                                            uint32_t targetUID, uint32_t targetGID,
                                            Error* error);
  // The same, but the parent is only created while `mountPoint` exists;
  // otherwise -35 "Error creating directory %@: mount point %@ does not
  // exist". An existing parent succeeds whether or not the mount point
  // exists.
  static bool ensureParentPathExistsForPath(const std::optional<std::string>& path,
                                            const std::string& mountPoint, uint32_t targetUID,
                                            uint32_t targetGID, Error* error);
  // Creates the folder `path` and its missing parents. Anything already at
  // `path` (other than a symbolic link) is success without a change. Parents
  // are always created: `withIntermediateDirectories` is accepted and ignored.
  static bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                    uint32_t targetUID, uint32_t targetGID, Error* error);

  // Sets an existing entry's access and modification times to now (whole
  // seconds; a symbolic link's own times), or creates an empty file (mode
  // 0777 before the file-creation mask, never through a link).
  static bool touchFileAtPath(const std::string& path, Error* error);
  // The same; a file that it creates gets the owner uid:gid (an existing
  // file's owner is not changed).
  static bool touchFileAtPath(const std::string& path, uint32_t targetUID, uint32_t targetGID,
                              Error* error);

  // Creates a new folder (mode 0700) from `templatePath`, whose trailing X
  // characters are replaced to make the name unique, and puts its path into
  // `createdDirectory` (may be null).
  static bool createUniqueTempDirectoryWithTemplate(const std::string& templatePath,
                                                    std::string* createdDirectory, Error* error);

  // The folder whose direct subfolders are never created: "/Volumes". Tests
  // point it elsewhere; set it before any thread uses this class.
  static std::string volumesRoot();
  static void setVolumesRoot(std::string path);
};

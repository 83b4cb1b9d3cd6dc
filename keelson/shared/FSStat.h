#pragma once
// The mounted volumes and the volume that holds a path.
//
// The table comes from the kernel's mount table (/proc/self/mountinfo, or a
// file of the same form given to the constructor) and is reloaded by every
// mountedVolumes() call; reading it never waits for a file system that does
// not answer.
//
// Linux stand-ins for the platform's volume facts:
// - isRemote: true for network and user-space file systems (nfs, nfs4, cifs,
//   smb3, smbfs, ncpfs, afs, 9p, ceph, glusterfs, lustre, davfs, and every
//   "fuse.*" type) and for "apfs"; false for every other type.
// - fsType: the mount table carries no type number; always 0.
// - owner: the "user_id" of a user-space mount, else 0 (the kernel mounts).
// - name: the file-system label of the source device when udev lists one,
//   else the last component of the mount point ("" for "/").
// Records whose mount point is empty, or whose source is "devfs" or begins
// with "map ", are skipped.
//
// Errors: "UnixErrorDomain" errno "failed to get filesystem info: %s" when
// the table cannot be read; "FSStatErrorDomain" -1 "unable to create URL for
// %@", -2 "volume not found for %@".
//
// An instance holds its table between calls and belongs to one thread at a
// time.
#include <optional>
#include <string>
#include <vector>

#include "keelson/platform/MountInfo.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/Volume.h"

class FSStat {
 public:
  static constexpr const char* kErrorDomain = "FSStatErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  FSStat() : FSStat(MountInfo::kDefaultPath) {}
  explicit FSStat(std::string mountInfoPath) : mountInfoPath_(std::move(mountInfoPath)) {}

  std::optional<std::vector<Volume>> mountedVolumes(Error* error);
  // The volume whose mount point is the longest that contains the path
  // (compared as text with a trailing "/"); the volume at "/" when no other
  // does.
  std::optional<Volume> volumeForPath(const std::string& path, Error* error);
  std::optional<std::string> mountPointForPath(const std::string& path, Error* error);
  // The display name of the volume holding the path; "" when it cannot be
  // read.
  std::string volumeNameForPath(const std::string& path);

  // The rule for isRemote above, by type name.
  static bool isRemoteFileSystemType(const std::string& fsTypeName);

 private:
  bool loadTable(Error* error);
  static std::string nameOf(const MountEntry& entry);

  const std::string mountInfoPath_;
  std::vector<MountEntry> table_;
};

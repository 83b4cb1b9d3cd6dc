/*
 * Turns the kernel's mount table into Volume values and finds the one that holds a given path. The
 * lookups build on each other: mountPointForPath and volumeNameForPath call volumeForPath, which
 * calls mountedVolumes, which reloads table_. Every lookup therefore reads the table afresh, and a
 * caller with many paths pays for that each time. Matching is done on text alone, so symbolic
 * links and ".." in a path are not resolved.
 */
#include "keelson/shared/FSStat.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// The trailing slash makes prefix tests stop at component borders: "/mnt/ab/" does not begin with
// "/mnt/a/", although "/mnt/ab" begins with "/mnt/a".
std::string slashed(const std::string& path) {
  return (!path.empty() && path.back() == '/') ? path : path + "/";
}

}  // namespace

bool FSStat::isRemoteFileSystemType(const std::string& type) {
  static const std::set<std::string> kRemote = {
      "nfs",  "nfs4", "cifs",      "smb3",   "smbfs", "ncpfs", "afs",
      "9p",   "ceph", "glusterfs", "lustre", "davfs", "apfs"};
  // rfind at position 0 tests only the start of the text, so "fuse.sshfs" is remote while
  // "fuseblk" is not.
  return kRemote.count(type) > 0 || type.rfind("fuse.", 0) == 0;
}

bool FSStat::loadTable(Error* error) {
  int err = 0;
  std::optional<std::vector<MountEntry>> entries = MountInfo::read(mountInfoPath_, &err);
  if (!entries) {
    VTLogError("getfsstat error %d: %s", err, strerror(err));
    setError(error, Error::make(kUnixErrorDomain, err, "failed to get filesystem info: %s",
                                strerror(err)));
    return false;
  }
  // Replaced only after a successful read; a failed one leaves the earlier entries in place.
  table_ = std::move(*entries);
  return true;
}

// A label wins even for the root. Without one, "/media/disk" is named "disk".
std::string FSStat::nameOf(const MountEntry& entry) {
  if (std::optional<std::string> label = MountInfo::labelForSource(entry.source)) return *label;
  if (entry.mountPoint == "/") return "";
  size_t slash = entry.mountPoint.find_last_of('/');
  return slash == std::string::npos ? entry.mountPoint : entry.mountPoint.substr(slash + 1);
}

std::optional<std::vector<Volume>> FSStat::mountedVolumes(Error* error) {
  if (!loadTable(error)) return std::nullopt;
  std::vector<Volume> volumes;
  for (const MountEntry& e : table_) {
    VTLogDebug("theFSTypeName=%@, theMountPoint=%@, theFileSystem=%@", e.fsType, e.mountPoint,
               e.source);
    if (e.mountPoint.empty()) {
      VTLogDebug("skipping empty mount point: %@", e.source);
      continue;
    }
    std::optional<URL> url;
    if (e.fsType == "apfs" || e.fsType == "hfs" || e.fsType == "devfs" || e.fsType == "autofs") {
      url = URL::create("file://localhost" + URL::percentEncodePath(e.mountPoint));
    } else if (!e.mountPoint.empty() && e.mountPoint[0] == '/') {
      url = URL::fileURLWithPath(slashed(e.mountPoint));
    }
    // A mount point that does not begin with "/" can leave `url` empty, and then the whole call
    // fails instead of skipping that record. This test runs before the skip by source below, so
    // such a record can fail the call too.
    if (!url) {
      setError(error,
               Error::make(kErrorDomain, -1, "unable to create URL for %@", e.mountPoint));
      return std::nullopt;
    }
    if (e.source == "devfs" || e.source.rfind("map ", 0) == 0) continue;
    uint32_t owner = 0;
    if (std::optional<std::string> userId = MountInfo::option(e.superOptions, "user_id")) {
      // strtoul gives 0 for text without leading digits, which is the same owner as a mount
      // without the option.
      owner = static_cast<uint32_t>(std::strtoul(userId->c_str(), nullptr, 10));
    }
    volumes.emplace_back(*url, e.mountPoint, e.source, e.fsType, 0, owner, nameOf(e),
                         isRemoteFileSystemType(e.fsType));
  }
  return volumes;
}

std::optional<Volume> FSStat::volumeForPath(const std::string& path, Error* error) {
  std::optional<std::vector<Volume>> volumes = mountedVolumes(error);
  if (!volumes) return std::nullopt;
  // A later mount on the same mount point hides the earlier one.
  std::map<std::string, const Volume*> byMountPoint;
  // The map points into `volumes`, which must not change while the map is in use; the results are
  // returned as copies.
  for (const Volume& v : *volumes) byMountPoint[v.mountPoint()] = &v;
  const std::string slashedPath = slashed(path);
  // Descending text order puts every mount point before those that are
  // prefixes of it, so the first match is the longest.
  for (auto it = byMountPoint.rbegin(); it != byMountPoint.rend(); ++it) {
    // Root is kept for the fallback below, which takes it without comparing text, so a relative
    // path also gets the volume at "/". With mounts "/", "/home" and "/home/u", the path
    // "/home/u/x" meets "/home/u" first.
    if (it->first == "/") continue;
    if (slashedPath.rfind(slashed(it->first), 0) == 0) return *it->second;
  }
  auto root = byMountPoint.find("/");
  if (root != byMountPoint.end()) return *root->second;
  setError(error, Error::make(kErrorDomain, kErrorNotFound, "volume not found for %@", path));
  return std::nullopt;
}

std::optional<std::string> FSStat::mountPointForPath(const std::string& path, Error* error) {
  std::optional<Volume> volume = volumeForPath(path, error);
  if (!volume) return std::nullopt;
  return volume->mountPoint();
}

std::string FSStat::volumeNameForPath(const std::string& path) {
  // An unlabelled root volume is also named "", so an empty result does not by itself mean
  // failure.
  std::optional<Volume> volume = volumeForPath(path, nullptr);
  return volume ? volume->name() : std::string();
}

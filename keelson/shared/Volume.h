#pragma once
// One mounted volume, as FSStat lists it. Made once, read-only; copyable.
#include <cstdint>
#include <string>

#include "keelson/shared/URL.h"

class Volume {
 public:
  static constexpr const char* kErrorDomain = "VolumeErrorDomain";  // no error is made in it
  static std::string errorDomain() { return kErrorDomain; }

  Volume(URL url, std::string mountPoint, std::string fileSystem, std::string fsTypeName,
         uint32_t fsType, uint32_t owner, std::string name, bool isRemote);

  // A file URL of the mount point.
  const URL& url() const { return url_; }
  const std::string& mountPoint() const { return mountPoint_; }
  // The mounted-from name ("/dev/sda1", "server:/export").
  const std::string& fileSystem() const { return fileSystem_; }
  // The file-system type name ("ext4", "nfs4").
  const std::string& fsTypeName() const { return fsTypeName_; }
  uint32_t fsType() const { return fsType_; }
  // The uid of the user who mounted it.
  uint32_t owner() const { return owner_; }
  // The display name ("" when none can be read).
  const std::string& name() const { return name_; }
  bool isRemote() const { return isRemote_; }

  // "<Volume:  url=%@,mountpoint=%@,filesystem=%@,fstypename=%@,fstype=%d,owner=%d,
  // name=%@,remote=%@>" (on one line), remote "YES" or "NO".
  std::string description() const;

 private:
  URL url_;
  std::string mountPoint_;
  std::string fileSystem_;
  std::string fsTypeName_;
  uint32_t fsType_;
  uint32_t owner_;
  std::string name_;
  bool isRemote_;
};

/*
 * Moves the given facts about a mounted volume into the members, unchecked, and formats them as
 * one line of text.
 */
#include "keelson/shared/Volume.h"

#include "keelson/shared/StringFormat.h"

Volume::Volume(URL url, std::string mountPoint, std::string fileSystem, std::string fsTypeName,
               uint32_t fsType, uint32_t owner, std::string name, bool isRemote)
    : url_(std::move(url)),
      mountPoint_(std::move(mountPoint)),
      fileSystem_(std::move(fileSystem)),
      fsTypeName_(std::move(fsTypeName)),
      fsType_(fsType),
      owner_(owner),
      name_(std::move(name)),
      isRemote_(isRemote) {}

std::string Volume::description() const {
  // Only its position ties a value to its label, so the arguments must keep the order of the
  // placeholders.
  return stringWithFormat(
      "<Volume:  url=%@,mountpoint=%@,filesystem=%@,fstypename=%@,fstype=%d,owner=%d,name=%@,"
      "remote=%@>",
      url_, mountPoint_, fileSystem_, fsTypeName_, fsType_, owner_, name_,
      isRemote_ ? "YES" : "NO");
}

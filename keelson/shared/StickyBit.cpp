/*
 * Grants, revokes and tests the set-user-ID bit of an executable. Both changes open the entry
 * first, work on that handle and stop at the first nonzero return code, which goes into the log
 * line and the Error. The test needs no handle and reads the entry with a single lstat.
 */
#include "keelson/shared/StickyBit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

bool StickyBit::setStickyBitAndRootOwnershipOnExe(const std::string& path, Error* error) {
  VTLogDebug("my uid = %d (%d)", getuid(), geteuid());
  VTLogDebug("setting ownership on %@ to 0:0", path);
  NoFollowPath entry;
  int rc = entry.open(path);
  // The owner comes first because Linux clears the set-user-ID bit of an executable when its owner
  // changes; in the other order the bit would be lost.
  if (rc == 0) rc = entry.changeOwner(0, 0);
  if (rc != 0) {
    VTLogDebug("lchown(%@, 0, 0): %s", path, strerror(rc));
    setError(error, Error::make(kUnixErrorDomain, rc,
                                "failed to change ownership of %@ to 0:0: %s", path, strerror(rc)));
    return false;
  }
  VTLogDebug("setting sticky bit on %@", path);
  // When this step fails, the new owner 0:0 stays in place; nothing is rolled back.
  rc = entry.changeMode(04755);
  if (rc != 0) {
    VTLogDebug("lchmod(%@): %s", path, strerror(rc));
    setError(error, Error::make(kUnixErrorDomain, rc,
                                "failed to change permissions of %@ to S_ISUID: %s", path,
                                strerror(rc)));
    return false;
  }
  return true;
}

bool StickyBit::clearStickyBitOnExe(const std::string& path, Error* error) {
  NoFollowPath entry;
  int rc = entry.open(path);
  if (rc == 0) rc = entry.changeMode(0755);
  if (rc != 0) {
    VTLogError("lchmod(%@) error %d: %s", path, rc, strerror(rc));
    setError(error, Error::make(kUnixErrorDomain, rc, "lchmod(%@) error %d: %s", path, rc,
                                strerror(rc)));
    return false;
  }
  return true;
}

bool StickyBit::isStickyBitAndRootOwnershipSetOnExe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    VTLogError("lstat(%@): %s", path, strerror(errno));
    return false;
  }
  return st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
}

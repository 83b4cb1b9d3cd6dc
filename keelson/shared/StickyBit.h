#pragma once
// Set-user-ID operations for the system's own executables (the "sticky bit"
// of these names is the set-user-ID bit).
//
// Every change goes through one descriptor of the entry opened without
// following a final symbolic link (NoFollowPath), so the owner and the mode
// are changed on the same file even if the path is swapped in between, and a
// link's target is never changed. Linux links carry no mode: a link at the
// path has its own owner changed and then fails the mode step.
//
// Errors: "UnixErrorDomain" with the errno value. Thread-safe; no state.
#include <string>

#include "keelson/shared/Error.h"

class StickyBit {
 public:
  StickyBit() = delete;

  // Owner 0:0, then mode 04755. Fails with "failed to change ownership of %@
  // to 0:0: %s" (mode untouched) or "failed to change permissions of %@ to
  // S_ISUID: %s".
  static bool setStickyBitAndRootOwnershipOnExe(const std::string& path, Error* error);
  // Mode 0755; the owner is not changed. Fails with "lchmod(%@) error %d: %s"
  // (also logged at error level).
  static bool clearStickyBitOnExe(const std::string& path, Error* error);
  // True when the entry (not following a final link) is owned by uid 0 and
  // has the set-user-ID bit; false otherwise, also when it cannot be examined
  // (logged "lstat(%@): %s").
  static bool isStickyBitAndRootOwnershipSetOnExe(const std::string& path);
};

#pragma once
// Makes a helper program set-user-ID root, but only where no user other
// than root can change what that path leads to: every folder from the
// helper's own up to "/" must be a real folder (not a symbolic link), owned
// by root and not writable by group or others, and the helper itself a
// regular file. Only then does StickyBit change the owner to 0:0 and the
// mode to 04755 (on a descriptor opened without following a link).
//
// Errors: "HelperPermissionsErrorDomain" -1 for a folder chain that fails
// the rule, "UnixErrorDomain" with errno when a level cannot be examined,
// and StickyBit's own errors. Class operations only; no state.
#include <string>

#include "keelson/shared/Error.h"

class HelperPermissions {
 public:
  HelperPermissions() = delete;

  static const char* errorDomain() { return "HelperPermissionsErrorDomain"; }

  // True when `path` is absolute, the helper a regular file and every
  // folder above it root-owned, no link, and not group/other writable.
  static bool checkFolderChain(const std::string& path, Error* error);
  // The same rule for any regular file that root is about to trust; a
  // refusal reads "refusing to <purpose> <path>: <level> <why>".
  static bool checkFolderChain(const std::string& path, const char* purpose, Error* error);
  // checkFolderChain, then StickyBit::setStickyBitAndRootOwnershipOnExe.
  static bool setStickyBitAndRootOwnershipOnExe(const std::string& path, Error* error);
};

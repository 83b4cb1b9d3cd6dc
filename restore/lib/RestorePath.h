#pragma once
// Paths of the restored tree. Entry names come from tree records, that is
// from outside: a name becomes a path component only when it is a plain
// name (not empty, ".", "..", and without "/" or NUL), so no entry can reach
// outside the destination.
#include <string>

#include "keelson/shared/Error.h"

class RestorePath {
 public:
  static bool isValidEntryName(const std::string& name);
  // Creates the folder and every missing folder above it with the default
  // mode. The levels created and the first existing level above them must
  // be folders: a symbolic link (even one to a folder) or a file there fails
  // with "UnixErrorDomain" ENOTDIR. Levels above the first existing one are
  // not examined (the destination may lie below a linked folder).
  static bool createDirectoryWithIntermediates(const std::string& path, Error* error);
};

#pragma once
// The operating-system version, logged at start.
//
// Linux stand-in: the version is the "VERSION_ID" of the os-release file
// ("/etc/os-release", else "/usr/lib/os-release"; Debian 12 gives "12").
//
// Errors: "SystemErrorDomain" -1 "failed to parse %@" when no file can be
// read, "ProductVersion not found in %@" when it has no version (the path of
// the file read). Thread-safe; no state.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class System {
 public:
  static constexpr const char* kErrorDomain = "SystemErrorDomain";

  System() = delete;

  static std::optional<std::string> productVersion(Error* error);
  // The first and the second number of the version ("^(\d+)\.\d+",
  // "^\d+\.(\d+)"); -1 when it cannot be read or does not match.
  static int productMajorVersion(Error* error);
  static int productMinorVersion(Error* error);

  // The same, reading the given os-release file (tests).
  static std::optional<std::string> productVersion(const std::string& path, Error* error);
  static int productMajorVersion(const std::string& path, Error* error);
  static int productMinorVersion(const std::string& path, Error* error);
};

#pragma once
// The user defaults of the programs: the XML property list
// "<per-user folder>/config/user_defaults.plist" (a dictionary; the per-user
// folder is UserLibrary's). The file is read anew at every lookup, so a
// change takes effect at the next use; a missing or unreadable file means
// that every default is unset. Only a regular file of at most 1 MiB is
// read, opened without following a link at its path and without blocking
// (a link, a FIFO or a device there is refused and logged). In a root run
// of kiv_updater or kiv_mover the per-user folder is root's own (their
// clean start), never that of the user who started them. Thread-safe.
#include <optional>
#include <string>

class UserDefaults {
 public:
  // The full path of the defaults file.
  static std::string userDefaultsPath();

  // The number stored under `key`: a "real" or "integer" value, a "string"
  // holding a number, or "true"/"false" as 1/0. Nothing when the key is
  // unset or holds anything else.
  static std::optional<double> numberForKey(const std::string& key);
  // numberForKey, with 0 for nothing.
  static double doubleForKey(const std::string& key);
};

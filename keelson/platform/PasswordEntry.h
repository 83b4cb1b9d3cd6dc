#pragma once
// One user's entry of the password database, looked up by user id
// (getpwuid_r, with a buffer that grows as the entry needs).
//
// Thread-safe; no state.
#include <sys/types.h>

#include <optional>
#include <string>

struct PasswordEntry {
  std::string name;  // may be empty
  std::string home;  // may be empty

  // Nothing when the user has no entry or the lookup fails.
  static std::optional<PasswordEntry> forUser(uid_t uid);
};

/*
 * Looks up a user id, doubling the buffer on ERANGE for at most eight tries, and copies the
 * strings out before the buffer goes.
 */
#include "keelson/platform/PasswordEntry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

std::optional<PasswordEntry> PasswordEntry::forUser(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // An rc of 0 with a null result means that there is no such user.
    if (rc != 0 || !result) return std::nullopt;
    return PasswordEntry{result->pw_name ? result->pw_name : "", result->pw_dir ? result->pw_dir : ""};
  }
  return std::nullopt;
}

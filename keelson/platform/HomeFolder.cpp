#include "keelson/platform/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "keelson/platform/LinkRule.h"

std::optional<std::string> HomeFolder::path() {
  if (getuid() == geteuid()) {
    // secure_getenv answers nothing in a secure-execution run (set-group-ID
    // or file capabilities too), which then falls back to passwd below.
    const char* home = secure_getenv("HOME");
    if (home && *home) return std::string(home);
  }
  return passwdHomeOfRealUser();
}

std::optional<std::string> HomeFolder::passwdHomeOfRealUser() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> HomeFolder::libraryPath() {
  std::optional<std::string> home = path();
  if (!home) return std::nullopt;
  std::string library = *home;
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  if (library == "/") library.clear();
  library += "/Library";
  std::string resolved;
  if (LinkRule::resolvePath(library, &resolved) != 0) return library;
  return resolved;
}

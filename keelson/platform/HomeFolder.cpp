/*
 * Looks up the home folder afresh on each call and derives the library folder from it.
 * libraryPath() starts from path(), which turns to passwdHomeOfRealUser() when the environment
 * gives no usable value.
 */
#include "keelson/platform/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "keelson/platform/LinkRule.h"
#include "keelson/platform/PasswordEntry.h"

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
  std::optional<PasswordEntry> entry = PasswordEntry::forUser(getuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

std::optional<std::string> HomeFolder::libraryPath() {
  std::optional<std::string> home = path();
  if (!home) return std::nullopt;
  std::string library = *home;
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  // The loop above keeps a lone "/", which is cleared here so that the result is "/Library" and
  // not "//Library". A home of "/home/u//" gives "/home/u/Library".
  if (library == "/") library.clear();
  library += "/Library";
  std::string resolved;
  if (LinkRule::resolvePath(library, &resolved) != 0) return library;
  return resolved;
}

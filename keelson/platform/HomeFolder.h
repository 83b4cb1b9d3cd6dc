#pragma once
// The home folder of the user this process acts for.
//
// Normally "HOME" (read with secure_getenv). In a set-user-ID run (real uid
// differs from effective uid), and in any run where the loader marked the
// process for secure execution, the environment is the caller's and is not
// trusted: the home folder is then the passwd entry of the real user. When
// "HOME" is unset or empty the passwd entry is used too.
//
// Thread-safe (reads the environment and the passwd database on each call;
// nothing is cached, so a test may change "HOME" between calls).
#include <optional>
#include <string>

class HomeFolder {
 public:
  HomeFolder() = delete;

  // The home folder, or nothing when neither the environment nor the passwd
  // database names one.
  static std::optional<std::string> path();
  // The passwd entry's home folder of the real user, or nothing.
  static std::optional<std::string> passwdHomeOfRealUser();
};

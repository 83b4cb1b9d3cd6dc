#pragma once
// The home folder of the user this process acts for.
//
// Normally "HOME" (read with secure_getenv). In a set-user-ID run (real uid
// differs from effective uid), and in any run where the loader marked the
// process for secure execution, the environment is the caller's and is not
// trusted: the home folder is then the passwd entry of the real user. When
// "HOME" is unset or empty the passwd entry is used too.
//
// The library folder "<home>/Library" is where the system keeps its per-user
// folders and logs. A linked home is common, so the levels down to and
// including "Library" may be symbolic links: libraryPath() resolves them
// under LinkRule (a run with only the user's rights follows any link there,
// a root run only links that root owns) into a path without links, which
// the folder code below it, which never follows a link, can use as it is.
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
  // "<home>/Library" with its existing levels resolved under LinkRule; from
  // the first missing level on the path is kept as written. When the rule
  // refuses a link on the way (or the walk fails), the path is kept as
  // written too, so that the link stays in it and the code that creates or
  // opens anything below refuses it. Nothing when there is no home folder.
  static std::optional<std::string> libraryPath();
  // The passwd entry's home folder of the real user, or nothing.
  static std::optional<std::string> passwdHomeOfRealUser();
};

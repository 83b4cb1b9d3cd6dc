#pragma once
// The per-user folders of the system: the per-user folder
// "<home>/Library/Kiv" and inside it the cache folder "Cache.noindex".
// The home folder is HomeFolder's (the real user's in a set-user-ID run); a
// process without any home folder uses "/" in its place. "<home>/Library" is
// HomeFolder::libraryPath(): links on the way to it (a linked home) are
// resolved under the link rule, so the paths given out here hold no link
// above "Kiv" that the caches' no-follow opens would refuse.
//
// Nothing here creates a folder: callers create what they need
// (FileManagerExtra). Thread-safe.
#include <string>

class UserLibrary {
 public:
  // The per-user folder: "Library" then "Kiv" under the home folder.
  static std::string kivUserLibraryPath();
  // "%@/Cache.noindex" filled with the per-user folder.
  static std::string kivCachePath();

  // An instance only holds a path; no program of the system makes one.
  explicit UserLibrary(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#pragma once
// A private folder inside /Applications (root's, mode 0700, made by
// mkdtemp from a template such as "/Applications/.kiv_mover.XXXXXX") that
// holds a bundle while it is checked and until it is put in place. Being
// on the file system of /Applications, what it holds is moved into place
// with one rename. The destructor removes the folder with whatever is left
// in it, however the run ends, and logs a failure to do so.
//
// One thread; not copyable.
#include <string>

#include "keelson/shared/Error.h"

class StagingFolder {
 public:
  explicit StagingFolder(const char* pathTemplate) : template_(pathTemplate) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // False with "failed to create a folder from %@: %s" (UnixErrorDomain).
  bool create(Error* error);
  // Empty until create succeeds.
  const std::string& path() const { return path_; }

 private:
  const std::string template_;
  std::string path_;
};

#pragma once
// A private folder of one run (root's, mode 0700, made by mkdtemp from a
// template such as "/Applications/.kiv_mover.XXXXXX" or
// "/tmp/kiv_updater.XXXXXX"). Inside /Applications it holds a bundle while
// it is checked and until it is put in place: being on the file system of
// /Applications, what it holds is moved into place with one rename.
//
// For its whole life the run holds an exclusive flock on the folder's own
// descriptor, so another run can tell a folder in use from one left by a
// run that was killed: removeLeftovers removes, from the template's parent
// folder, exactly the entries whose names the template makes that are real
// folders (not links) owned by root and whose lock it can take, holding
// that lock while it removes them. A new folder counts as made only once
// its lock is held and the path still names it.
//
// The destructor removes the folder with whatever is left in it, however
// the run ends, and logs a failure to do so (what it cannot remove for
// want of memory, the next run removes); removeAllOfThisProcess does
// the same for every folder of this process still there, for the ways out
// that skip destructors (exit).
//
// One thread; not copyable.
#include <string>

#include "keelson/shared/Error.h"

class StagingFolder {
 public:
  // The folders of kiv_updater (its private folder and its staging folder)
  // and of kiv_mover (its staging folder).
  static constexpr const char kUpdaterPrivateTemplate[] = "/tmp/kiv_updater.XXXXXX";
  static constexpr const char kUpdaterStagingTemplate[] = "/Applications/.kiv_updater.XXXXXX";
  static constexpr const char kMoverStagingTemplate[] = "/Applications/.kiv_mover.XXXXXX";

  explicit StagingFolder(const char* pathTemplate) : template_(pathTemplate) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // False with "failed to create a folder from %@: %s" (UnixErrorDomain).
  bool create(Error* error);
  // Empty until create succeeds.
  const std::string& path() const { return path_; }

  // Removes what earlier runs left from `pathTemplate` (see above); logs
  // each folder removed and each failure.
  static void removeLeftovers(const char* pathTemplate);
  // removeLeftovers for the three templates above.
  static void removeLeftoversOfEarlierRuns();
  static void removeAllOfThisProcess();

 private:
  void remove() noexcept;

  const std::string template_;
  std::string path_;
  int fd_ = -1;
};

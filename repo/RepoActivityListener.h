#pragma once
// What the repository tells about a long-running activity (loading a pack
// set's index cache) and whom it asks whether to stop. The restore engine
// implements it: status texts go to the parent, warnings to the log, and an
// abort answer ends the load with -7.
//
// Calls arrive on whichever thread is reading, during a load with the pack
// set's lock held: an implementation must not read from the same Repo while
// it handles them.
#include <string>

class RepoActivityListener {
 public:
  virtual ~RepoActivityListener() = default;

  // A status text for the user, such as "Reading pack list..." and "Caching
  // pack index %ld of %ld".
  virtual void repoActivity(const std::string& activity) = 0;
  virtual void repoActivityWarning(const std::string& warning) = 0;
  // The long-running activity is over.
  virtual void repoActivityDidFinish() = 0;
  // True asks the running activity to stop.
  virtual bool repoActivityListenerRequestsAbort() = 0;
};

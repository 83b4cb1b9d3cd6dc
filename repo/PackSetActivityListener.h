#pragma once
// What a pack set tells while it loads its index cache, and whom it asks
// whether to stop. The repository (Repo) implements it and forwards every
// call to its own listener.
//
// Calls come from the thread that reads and from the pack-index loader's
// worker threads, with the pack set's lock held: an implementation must not
// read from the same pack set while it handles them.
#include <string>

class PackSetActivityListener {
 public:
  virtual ~PackSetActivityListener() = default;

  // A status text, such as "Reading pack list..." or "Caching pack index %ld
  // of %ld".
  virtual void packSetActivity(const std::string& activity) = 0;
  // A problem the load skips, such as an unusable pack.
  virtual void packSetActivityWarning(const std::string& warning) = 0;
  // The load is over.
  virtual void packSetActivityDidFinish() = 0;
  // True asks the running activity to stop (it fails with -7).
  virtual bool packSetActivityListenerRequestsAbort() = 0;
};

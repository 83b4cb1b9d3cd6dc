#pragma once
// What the repository tells about a long-running activity (loading a pack
// set's index cache, waiting for archived data to be restored) and whom it
// asks whether to stop. The restore engine
// implements it: status texts go to the parent, warnings to the log, and an
// abort answer ends the load with -7.
//
// Calls arrive on whichever thread is reading, during a load with the pack
// set's lock held: an implementation must not read from the same Repo while
// it handles them.
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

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
  // A read waits for archived data (`what`, such as "pack <id>") whose
  // restore was requested at `requested` to become readable: asked before
  // the wait's first pause and then several times a second while it lasts.
  // True goes on waiting; false ends the wait with the error left in
  // `error`. By default the wait goes on until an abort is requested.
  virtual bool repoIsWaitingForArchivedData(const std::string& what, const Date& requested, Error* error) {
    (void)what;
    (void)requested;
    (void)error;
    return !repoActivityListenerRequestsAbort();
  }
};

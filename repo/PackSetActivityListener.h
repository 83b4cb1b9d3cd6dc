#pragma once
// What a pack set tells while it loads its index cache or waits for an
// archived pack, and whom it asks whether to stop. The repository (Repo) implements it and forwards every
// call to its own listener.
//
// Calls come from the thread that reads and from the pack-index loader's
// worker threads, with the pack set's lock held: an implementation must not
// read from the same pack set while it handles them.
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "repo/PackId.h"

class PackSetActivityListener {
 public:
  virtual ~PackSetActivityListener() = default;

  // A status text, such as "Reading pack list..." or "Caching pack index %ld
  // of %ld".
  virtual void packSetActivity(const std::string& activity) = 0;
  // A problem the load skips, such as an unusable pack.
  virtual void packSetActivityWarning(const std::string& warning) = 0;
  // The load, or the wait for an archived pack, is over.
  virtual void packSetActivityDidFinish() = 0;
  // True asks the running activity to stop (it fails with -7).
  virtual bool packSetActivityListenerRequestsAbort() = 0;
  // A read waits for the archived pack `packId`, whose restore was
  // requested at `requested`, to become readable: asked before the wait's
  // first pause and then several times a second while it lasts. True goes
  // on waiting; false ends the wait (and the read) with the error left in
  // `error`. By default the wait goes on until an abort is requested.
  virtual bool packSetIsWaitingForArchivedPack(const PackId& packId, const Date& requested, Error* error) {
    (void)packId;
    (void)requested;
    (void)error;
    return !packSetActivityListenerRequestsAbort();
  }
};

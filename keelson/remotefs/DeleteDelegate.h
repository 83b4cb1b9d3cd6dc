#pragma once
// Progress receiver of a batch deletion of remote files (the unreferenced
// files of a target): told how many files will go, asked after each file is
// handed out whether to go on, and told when the batch is over. Implemented
// by the backup side; nothing in the restore program implements it.
//
// RemoteFS calls willDelete() and didFinishDeleting() on the calling thread;
// the parallel deleter calls didDelete() from its worker threads, one call at
// a time, while it holds its own lock, so an implementation must not call
// back into the deleter.
#include <cstdint>

#include "keelson/shared/Error.h"

class DeleteDelegate {
 public:
  virtual ~DeleteDelegate() = default;
  // `count` files are about to be deleted. False (with the reason in
  // `error`) stops the deletion before it starts.
  virtual bool willDelete(uint64_t count, Error* error) = 0;
  // The `index`-th path (1-based) of `total` has been handed out for
  // deletion. False (with the reason in `error`) stops the hand-out: that
  // path and every later one stay.
  virtual bool didDelete(uint64_t index, uint64_t total, Error* error) = 0;
  // The batch of `count` paths is over.
  virtual void didFinishDeleting(uint64_t count) = 0;
};

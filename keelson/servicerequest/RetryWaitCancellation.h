#pragma once
// An optional second face of a TargetConnectionDelegate: it lets a retry
// loop that is pausing between attempts learn that the caller has been
// cancelled, so the pause ends at once instead of running its full length.
//
// The service clients look for it on the TargetConnectionDelegate they were
// given (dynamic_cast) and hand it to their retry loop; a delegate without
// it is never interrupted.
// Asking it is not a retry question: it has no effect of its own and may be
// asked many times during one pause, from any thread that pauses.
#include "keelson/shared/Error.h"

class RetryWaitCancellation {
 public:
  virtual ~RetryWaitCancellation() = default;
  // True when waiting any longer is pointless; the error to report then
  // goes to `error` (the same one the delegate's retry question would
  // leave, for instance -7 "cancel requested").
  virtual bool retryWaitShouldEnd(Error* error) = 0;
};

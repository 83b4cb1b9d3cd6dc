#pragma once
// The time and the waiting of a Repo's history operations: the head move
// sleeps between its reads of the new head, the history thinning works from
// the current time, and the validation of stored objects compares their last
// validation date with it. Tests install a clock that does not wait.
//
// The system clock is shared and stateless; any thread.
#include <memory>

#include "keelson/shared/Date.h"

class RepoClock {
 public:
  virtual ~RepoClock() = default;

  virtual Date now() const;
  // Blocks the calling thread for the given seconds.
  virtual void sleep(double seconds) const;

  // The real clock; never null.
  static const std::shared_ptr<const RepoClock>& systemClock();
};

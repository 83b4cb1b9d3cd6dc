#pragma once
// The question every storage client and adapter asks before it retries a
// request that failed with a transient error.
//
// targetConnectionShouldRetryOnTransientError() gets the failure's error slot
// (it may hold the failure's error or be empty):
// - true: the caller repeats the failed request (after its own pause);
// - false: the caller stops and reports the error that is then in the slot.
//   A delegate that answers false puts the error to report there (the
//   restore engine's -7 "cancel requested" after a cancel).
// Where no delegate is given (a null pointer), the answer counts as false and
// the failure's own error is reported.
//
// The delegate is not owned by its callers; it must outlive every connection,
// file system and adapter that holds it, and may be asked from several
// threads at once.
#include "keelson/shared/Error.h"

class TargetConnectionDelegate {
 public:
  virtual ~TargetConnectionDelegate() = default;
  virtual bool targetConnectionShouldRetryOnTransientError(Error* error) = 0;
};

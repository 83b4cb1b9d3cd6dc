#pragma once
// Hands a caller's cancel to the HTTP transfers that the calling thread runs
// while the object lives, so that a cancel stops a request in flight and
// not only a pause between attempts. `cancellation` may be null (nothing is
// handed on); it is not owned and must outlive the object.
#include <optional>

#include "keelson/http/TransferCancellationScope.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"

class CancellableTransfers {
 public:
  explicit CancellableTransfers(RetryWaitCancellation* cancellation) {
    if (cancellation) {
      scope_.emplace([cancellation](Error* error) { return cancellation->retryWaitShouldEnd(error); });
    }
  }

 private:
  std::optional<TransferCancellationScope> scope_;
};

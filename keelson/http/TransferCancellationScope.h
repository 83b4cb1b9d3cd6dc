#pragma once
// A cancellation question for the HTTP requests that the calling thread
// makes while the scope lives: a service client's request loop sets one
// from its caller's cancel, so that a cancel stops a transfer in flight and
// not only the pauses between attempts. The connection asks it at least once
// a second; when it answers true the request stops at once with the error
// it placed. Scopes nest; the innermost holds. A connection's own
// setCancellationCheck() takes precedence.
#include <functional>

#include "keelson/shared/Error.h"

class TransferCancellationScope {
 public:
  using Check = std::function<bool(Error* error)>;
  explicit TransferCancellationScope(Check check);
  ~TransferCancellationScope();
  TransferCancellationScope(const TransferCancellationScope&) = delete;
  TransferCancellationScope& operator=(const TransferCancellationScope&) = delete;

  // The question of the calling thread's innermost scope (empty for none).
  static Check current();

 private:
  Check previous_;
};

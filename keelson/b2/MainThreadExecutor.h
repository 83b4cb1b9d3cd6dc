#pragma once
// Runs work on one chosen thread (a front end's main thread, which drains
// a queue or runs a loop) for a caller on another thread, and returns once
// it has run there. The B2 target verifier delivers its outcome through
// one; retriever has no main loop and makes no verifier.
//
// An implementation must run every piece of work it accepts, in the order
// given, and make the caller's writes before the call visible to the work.
#include <functional>

class MainThreadExecutor {
 public:
  virtual ~MainThreadExecutor() = default;
  virtual void performAndWait(const std::function<void()>& work) = 0;
};

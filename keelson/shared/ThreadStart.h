#pragma once
// Starts threads without throwing. A thread may fail to start (a user's
// process limit, no address space left for its stack): the caller gets
// false and an error "could not start a thread for <what>: <reason>"
// (domain "ThreadStartErrorDomain", code the errno value), and decides
// whether to go on with the threads it has or to fail its operation.
//
// The body runs under a last catch: an exception that escapes it is logged
// and ends the thread instead of the program. Bodies whose callers wait
// for an outcome catch their own exceptions first and report them.
//
// Test hook: setFailingStarts(first, count) makes the starts numbered first
// to first + count - 1, counted from the call (1 is the next start, in any
// thread), fail as a process limit would (EAGAIN). It is a plain setting
// for unit tests; no environment variable reaches it.
#include <functional>
#include <string>
#include <thread>

#include "keelson/shared/Error.h"

class ThreadStart {
 public:
  static const char* errorDomain();

  // Starts `body` on a new thread and moves it into `*thread` (which must
  // not be joinable). On failure `*thread` stays as it was and `body` is
  // not run.
  static bool start(std::thread* thread, const std::string& what, std::function<void()> body, Error* error);
  // Starts `body` on a detached thread.
  static bool startDetached(const std::string& what, std::function<void()> body, Error* error);

  // The error of a thread that could not start for `what`.
  static Error startError(const std::string& what, int err);

  // Test hook, see above; setFailingStarts(0, 0) ends it.
  static void setFailingStarts(uint64_t first, uint64_t count = 1);
};

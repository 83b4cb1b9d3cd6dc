/*
 * Turns a failed std::thread construction into false plus a logged error, and wraps the body so
 * that an escaping exception ends only its own thread. startDetached is start followed by a
 * detach. The test hook is asked before a thread is created; its state is process-wide, so starts
 * from different threads share one count.
 */
#include "keelson/shared/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"

namespace {

// The test hook: starts counted since the setting, and the failing range.
std::atomic<uint64_t> startsCounted{0};
std::atomic<uint64_t> firstFailing{0};
std::atomic<uint64_t> failingCount{0};

bool hookFails() {
  // While the hook is off, starts are not counted.
  if (failingCount.load(std::memory_order_relaxed) == 0) return false;
  const uint64_t number = ++startsCounted;
  const uint64_t first = firstFailing.load();
  // With first 3 and count 2, starts 3 and 4 fail. The first test keeps the unsigned subtraction
  // from wrapping, and subtracting avoids a first + count that could overflow.
  return number >= first && number - first < failingCount.load();
}

}  // namespace

const char* ThreadStart::errorDomain() { return "ThreadStartErrorDomain"; }

Error ThreadStart::startError(const std::string& what, int err) {
  return Error::make(errorDomain(), err, "could not start a thread for %@: %s", what, strerror(err));
}

void ThreadStart::setFailingStarts(uint64_t first, uint64_t count) {
  // The count goes to 0 first and gets its value last, so the hook is off while the other two
  // change.
  failingCount.store(0);
  startsCounted.store(0);
  firstFailing.store(first);
  failingCount.store(first == 0 ? 0 : count);
}

bool ThreadStart::start(std::thread* thread, const std::string& what, std::function<void()> body, Error* error) {
  int err = 0;
  if (hookFails()) {
    err = EAGAIN;
  } else {
    try {
      *thread = std::thread([what, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          // Even the log line may find no memory; the thread ends either way.
          try {
            VTLogError("the thread for %@ ended on an exception: %@", what,
                       ExceptionError::fromCurrentException("running the thread for " + what));
          } catch (...) {
          }
        }
      });
      return true;
    } catch (const std::system_error& e) {
      // A code of 0 would read as "no error", so EAGAIN replaces it.
      err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  Error startFailure = startError(what, err);
  VTLogError("%@", startFailure);
  setError(error, std::move(startFailure));
  return false;
}

bool ThreadStart::startDetached(const std::string& what, std::function<void()> body, Error* error) {
  std::thread thread;
  if (!start(&thread, what, std::move(body), error)) return false;
  // Destroying a joinable std::thread terminates the program, so the local must be detached before
  // it goes out of scope.
  thread.detach();
  return true;
}

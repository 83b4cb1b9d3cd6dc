#pragma once
// Whoever a long wait answers to: the restore (or a storage call's
// delegate, through an adapter) that must hear of every wait that lasts,
// and whose cancel must end it. The calling thread's WaitScope names it;
// each wait asks it through a WaitWatch, which keeps the rule:
//
// - waitShouldEnd() is asked at every step of the wait, at least once a
//   second: a true ends the wait at once with the error it left (a
//   cancel's -7 "cancel requested");
// - once the wait has lasted one status interval (the scope's), and then
//   once per interval, waitIsLasting() tells what is waited for and for how
//   long; a false ends the wait with the error it left (the wait's own
//   failure when it left none);
// - a wait that has a bound of its own (a lock) and reaches it ends with
//   its error, and waitReachedLimit() hears of that.
//
// May be asked from several threads at once, one wait per thread; the
// listener is not owned by the scopes and waits that name it, and must
// outlive them.
#include <cstdint>
#include <string>

#include "keelson/shared/Error.h"

class WaitListener {
 public:
  // What a wait waits for.
  enum class Kind {
    kServer,    // a server's answer to a step of a session (SFTP)
    kTransfer,  // a request in flight (HTTP), moving or not
    kLock,      // a cache lock that another process holds
  };

  // One report of a wait that lasts.
  struct Status {
    Kind kind;
    // What is waited for: the session's step, the request ("GET <address>"),
    // the lock file's path.
    std::string what;
    // How long the wait has lasted so far.
    double seconds = 0;
    // Bytes the wait has moved so far (transfers; else 0).
    uint64_t bytes = 0;
    // The wait as a transient failure, for listeners that hear of it as a
    // retry question.
    Error failure;
  };

  virtual ~WaitListener() = default;
  virtual bool waitShouldEnd(Error* error) = 0;
  virtual bool waitIsLasting(const Status& status, Error* error) = 0;
  // The bound of a wait was reached and it failed with `error`.
  virtual void waitReachedLimit(const Status& status, const Error& error) {
    (void)status;
    (void)error;
  }
};

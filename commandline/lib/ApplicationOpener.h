#pragma once
// Opens an application the way "open -a" does, as the user it is for:
// a new process in a session of its own (setsid), which gives up root for
// that user (supplementary groups, gid, uid, in that order, each checked,
// and root checked to be gone for good) before it starts the executable
// from "/" with standard input, output and error on /dev/null, the default
// signal dispositions, no other descriptor of this process and the
// environment `environment` ("NAME=value" entries: the user's own, never
// root's). open
// returns once the executable has started (or failed to); it does not wait
// for the application to end. An application is never started as root.
//
// Errors: "ApplicationOpenerErrorDomain" -1 for uid 0, "UnixErrorDomain"
// with errno when the process cannot be made or the executable not
// started. One thread; no state.
#include <sys/types.h>

#include <string>
#include <vector>

#include "keelson/shared/Error.h"

class ApplicationOpener {
 public:
  ApplicationOpener() = delete;

  static const char* errorDomain() { return "ApplicationOpenerErrorDomain"; }

  static bool open(const std::string& executable, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::vector<std::string>& environment, Error* error);
};

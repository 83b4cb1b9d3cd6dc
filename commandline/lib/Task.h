#pragma once
// Runs a system tool as a child process and waits for its end. The child
// runs in a session and process group of its own, with no controlling
// terminal (setsid), so that no terminal of whoever started this program
// can stop, interrupt or hang it up; its standard input is /dev/null, its
// standard output and error one pipe whose text is logged at debug level;
// it gets a clean environment (PATH and LANG only, so no option variable of
// the caller reaches the tool), the default signal dispositions and an
// empty signal mask, and no other descriptor of this process.
//
// Every run has a time bound: a tool still running after `timeLimitSeconds`
// is killed with its whole process group and the run fails with a time-out
// error. When the tool ends, whatever it left running in its process group
// is killed too, so no process of a tool outlives its run.
//
// Errors: "UnixErrorDomain" with errno when the tool cannot be started;
// errorDomain() kErrorTimeout (-11) "%@ did not end within %d seconds and
// was stopped" past the time bound. One thread; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"

class Task {
 public:
  Task() = delete;

  static const char* errorDomain() { return "TaskErrorDomain"; }
  // A tool's time bound unless the caller gives one.
  static constexpr int kDefaultTimeLimitSeconds = 600;

  struct Limits {
    // No file of the tool grows beyond this many bytes (RLIMIT_FSIZE, soft
    // and hard): a write beyond it ends the tool with SIGXFSZ, or fails
    // with EFBIG where the tool ignores that signal.
    std::optional<uint64_t> fileSize;
    int timeLimitSeconds = kDefaultTimeLimitSeconds;
  };

  // The tool's exit status (128 + signal number when a signal ended it),
  // or nothing with the error when it could not be started or overran its
  // time bound.
  static std::optional<int> run(const std::string& path, const std::vector<std::string>& arguments,
                                const Limits& limits, Error* error);
  // The same with the default time bound, without (or with) a file-size
  // limit.
  static std::optional<int> run(const std::string& path, const std::vector<std::string>& arguments, Error* error);
  static std::optional<int> run(const std::string& path, const std::vector<std::string>& arguments,
                                uint64_t fileSizeLimit, Error* error);
};

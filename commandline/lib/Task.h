#pragma once
// Runs a system tool as a child process and waits for its end. The child
// gets a fresh pipe as standard input (closed at once, so it reads the end
// of input) and one pipe for its standard output and error, whose lines
// are logged at debug level; a clean environment (PATH and LANG only, so
// no option variable of the caller reaches the tool); the default signal
// dispositions and an empty signal mask; and no other descriptor of this process.
//
// Errors: "UnixErrorDomain" with errno when the tool cannot be started.
// One thread; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"

class Task {
 public:
  Task() = delete;
  // The tool's exit status (128 + signal number when a signal ended it),
  // or nothing with the error when it could not be started.
  static std::optional<int> run(const std::string& path, const std::vector<std::string>& arguments, Error* error);
  // The same with no file of the tool's growing beyond `fileSizeLimit`
  // bytes (RLIMIT_FSIZE, soft and hard): a write beyond it ends the tool
  // with SIGXFSZ, or fails with EFBIG where the tool ignores that signal.
  static std::optional<int> run(const std::string& path, const std::vector<std::string>& arguments,
                                uint64_t fileSizeLimit, Error* error);
};

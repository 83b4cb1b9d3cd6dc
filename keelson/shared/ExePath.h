#pragma once
// The executable path of this process, of its parent, or of any process, as
// the kernel reports it (the target of /proc/<pid>/exe, read into a
// 4096-byte buffer). A path that does not fit, is not UTF-8 or cannot be read
// gives nothing; the failure is logged at error level as
// "proc_pidpath failed: %s". A process whose executable was deleted reports
// the kernel's text, which ends in " (deleted)".
//
// Thread-safe; no state.
#include <optional>
#include <string>
#include <cstdint>

class ExePath {
 public:
  ExePath() = delete;

  static std::optional<std::string> pathOfExe();
  static std::optional<std::string> pathOfParentExe();
  static std::optional<std::string> pathForPid(int32_t pid);
};

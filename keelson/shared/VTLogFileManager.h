#pragma once
// The log-file manager of the system's logging set-up: every new log file
// gets the process-wide cache owner (CacheOwnership) and mode 0666, so that
// log files made by a root process stay writable by the user's own runs.
//
// Owner and mode are changed on the descriptor of the file just created
// (fchown, fchmod), never by path, so a link planted at the path cannot
// redirect the change. A failure is written to the system log and the new
// file is used all the same. Changes are announced in the system log:
// "setting log file ownership to %d:%d for %@",
// "setting log file permissions to %o for %@".
//
// Thread-safety: as LogFileManager.
#include <string>

#include "keelson/shared/Error.h"
#include "keelson/shared/LogFileManager.h"

class VTLogFileManager : public LogFileManager {
 public:
  static constexpr const char* kErrorDomain = "VTLogFileManagerErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  using LogFileManager::LogFileManager;

  // Owner and mode of one log file open at `fd` (`path` names it in
  // messages). Errors in "VTLogFileManagerErrorDomain" -1: "failed to stat
  // %@: %s", "failed to set ownership of %@: %s", "failed to set permissions
  // on %@: %s".
  static bool setPermissionsOnLogFile(int fd, const std::string& path, Error* error);

  void didArchiveLogFile(const std::string& path) override;
  void didRollAndArchiveLogFile(const std::string& path) override;

 protected:
  std::optional<NewLogFile> createNewLogFile() override;
};

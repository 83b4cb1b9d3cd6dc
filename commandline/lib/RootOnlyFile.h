#pragma once
// How the programs that run as root read a file, so that no path a user
// can reach makes root open a link's target, block on a FIFO or a device,
// or read more than a small file holds.
//
// readRegularFile opens without following a link at the path and without
// blocking (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), refuses what fstat does not
// show as a regular file, and reads at most `maxSize` bytes: a larger file
// is refused before it is read.
//
// read adds the rule for a file only root can change (the test hooks, the
// system's configuration): a regular file owned by root and not writable
// by group or others, in folders that up to "/" are all real folders owned
// by root and not writable by group or others (the folder-chain rule of
// HelperPermissions). A missing file sets `missing` (the error stays
// empty); a refusal's text is "<refusal> <path>: <reason>".
//
// Errors: "RootOnlyFileErrorDomain" -1 (the folder chain's own error for a
// folder that fails the rule). Stateless; thread-safe.
#include <cstddef>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class RootOnlyFile {
 public:
  RootOnlyFile() = delete;

  static const char* errorDomain() { return "RootOnlyFileErrorDomain"; }

  static std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize, const char* refusal,
                                                    bool* missing, Error* error);
  static std::optional<std::string> read(const std::string& path, size_t maxSize, const char* refusal, bool* missing,
                                         Error* error);
};

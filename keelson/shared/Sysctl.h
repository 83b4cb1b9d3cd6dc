#pragma once
// The system-wide network byte counters, for the automatic upload throttle.
//
// Linux stand-in: the sums over every interface of /proc/net/dev's received
// and sent byte counters (the loopback interface included), in this
// process's network namespace.
//
// Errors: "UnixErrorDomain" errno "sysctl: %s" when the table cannot be read
// or does not have the kernel's shape (EINVAL). Thread-safe; no state.
#include <cstdint>
#include <string>

#include "keelson/shared/Error.h"

class Sysctl {
 public:
  static constexpr const char* kNetDevPath = "/proc/net/dev";

  Sysctl() = delete;

  // Both out values start at 0; they may be null.
  static bool networkBytesIn(uint64_t* bytesIn, uint64_t* bytesOut, Error* error);
  // The same, reading a table of /proc/net/dev's form at `path` (tests).
  static bool networkBytesIn(uint64_t* bytesIn, uint64_t* bytesOut, const std::string& path,
                             Error* error);
};

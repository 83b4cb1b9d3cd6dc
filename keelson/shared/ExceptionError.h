#pragma once
// Turns an exception caught at the edge of our code (a thread's body, a
// program's work, a library call) into an error value that names the real
// cause: std::bad_alloc is "out of memory while <doing>" (UnixErrorDomain,
// ENOMEM); a std::system_error is "<doing> failed: <what>" with its errno
// value in UnixErrorDomain; anything else is "<doing> failed: <what>" in
// `domain` (by default "ExceptionErrorDomain"), -1.
#include <exception>
#include <string>

#include "keelson/shared/Error.h"

class ExceptionError {
 public:
  static constexpr const char* kDefaultDomain = "ExceptionErrorDomain";

  // Call only inside a catch block.
  static Error fromCurrentException(const std::string& doing, const std::string& domain = kDefaultDomain);
  static Error fromException(std::exception_ptr exception, const std::string& doing,
                             const std::string& domain = kDefaultDomain);
  // The error of a failed allocation while `doing`.
  static Error outOfMemory(const std::string& doing);
};

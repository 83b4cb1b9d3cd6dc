#include "commandline/lib/CaughtException.h"

#include <syslog.h>

#include <cerrno>
#include <exception>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"

Error CaughtException::error(const char* domain, const char* doing) noexcept {
  std::exception_ptr caught = std::current_exception();
  try {
    return ExceptionError::fromException(caught, doing, domain);
  } catch (...) {
  }
  // Too little memory even for the text of the step.
  try {
    return Error(kUnixErrorDomain, ENOMEM, std::string("out of memory"));
  } catch (...) {
  }
  return Error();
}

void CaughtException::logLastResort(const char* program, const char* doing) noexcept {
  Error error = CaughtException::error(program, doing);
  try {
    VTLogError("%s ends: %@", program, error);
    return;
  } catch (...) {
  }
  // Fixed texts: syslog needs no memory of ours.
  syslog(LOG_ERR, "%s ends: an exception while %s, and the log could not be written", program, doing);
}

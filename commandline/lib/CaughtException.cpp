#include "commandline/lib/CaughtException.h"

#include <syslog.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

Error errorFor(const std::exception_ptr& caught, const char* domain, const char* doing) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return Error::make(kUnixErrorDomain, ENOMEM, "out of memory while %s", doing);
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
      return Error::make(kUnixErrorDomain, e.code().value(), "error while %s: %s", doing, e.what());
    }
    return Error::make(domain, -1, "error while %s: %s", doing, e.what());
  } catch (const std::exception& e) {
    return Error::make(domain, -1, "error while %s: %s", doing, e.what());
  } catch (...) {
    return Error::make(domain, -1, "error while %s: an exception of an unknown kind", doing);
  }
}

}  // namespace

Error CaughtException::error(const char* domain, const char* doing) noexcept {
  std::exception_ptr caught = std::current_exception();
  try {
    return errorFor(caught, domain, doing);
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

/*
 * Rethrows an exception so that the first matching catch clause, tried from derived to base type,
 * decides the error's domain, code and text.
 */
#include "keelson/shared/ExceptionError.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "keelson/shared/ErrorCodes.h"

Error ExceptionError::outOfMemory(const std::string& doing) {
  return Error::make(kUnixErrorDomain, ENOMEM, "out of memory while %@", doing);
}

Error ExceptionError::fromCurrentException(const std::string& doing, const std::string& domain) {
  return fromException(std::current_exception(), doing, domain);
}

Error ExceptionError::fromException(std::exception_ptr exception, const std::string& doing,
                                    const std::string& domain) {
  try {
    // A null pointer throws nothing and so ends at the last return, just like a thrown type
    // outside std::exception.
    if (exception) std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    return outOfMemory(doing);
  } catch (const std::system_error& e) {
    // Only these two categories hold errno numbers. A value of another one, such as the iostream
    // category, would be misread as errno, so it gets `domain` and -1.
    const bool isErrno = e.code().category() == std::generic_category() ||
                         e.code().category() == std::system_category();
    return Error::make(isErrno ? std::string(kUnixErrorDomain) : domain, isErrno ? e.code().value() : -1,
                       "%@ failed: %s", doing, e.what());
  } catch (const std::exception& e) {
    return Error::make(domain, -1, "%@ failed: %s", doing, e.what());
  } catch (...) {
  }
  return Error::make(domain, -1, "%@ failed: unknown exception", doing);
}

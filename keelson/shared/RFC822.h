#pragma once
// Parser of the time stamps in the storage services' listings, of the form
// "2009-10-12T17:50:30.000Z" (UTC; despite the class name, not RFC 822 text).
// Stateless; any thread.
#include <optional>
#include <string_view>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class RFC822 {
 public:
  RFC822() = delete;
  // The whole text must match
  // "^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d+)Z$"; the first
  // six groups make a UTC date in whole seconds (the fraction is dropped).
  // Other text fails with "S3ServiceErrorDomain" -51003
  // "invalid RFC822 date '<text>'".
  static std::optional<Date> dateFromString(std::string_view text, Error* error);
};

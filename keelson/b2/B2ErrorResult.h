#pragma once
// Turns one failed B2 exchange (a status outside the call's success range)
// into an error value of "B2ErrorDomain".
//
// A body whose content type begins with "application/json" and that parses
// as a JSON object is a JSON error: the code is -12 (kErrorForbidden) for
// status 403, -2 (kErrorNotFound) for 404, -39 (kErrorStorageQuotaExceeded)
// whatever the status when the body's "code" is "storage_cap_exceeded", and
// the status itself otherwise. Entries: "b2Status" (the body's "status",
// number or text, when present), "b2Code" (its "code" text, when present),
// "b2Message" and the description (its "message" when not empty, else its
// "code" when not empty, else "%d error" with the status), and
// "b2RetryAfter" (the integer value of the "Retry-After" response header,
// 0 for text that is no number) when the header was sent. Members that are
// missing, null or of another type count as absent.
//
// Any other body gives the status as the code and only the description
// "HTTP error %d".
#include <optional>

#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class B2ErrorResult {
 public:
  static constexpr const char* kErrorKeyB2Status = "b2Status";
  static constexpr const char* kErrorKeyB2Code = "b2Code";
  static constexpr const char* kErrorKeyB2RetryAfter = "b2RetryAfter";

  B2ErrorResult(const HTTPConnection& connection, const Data& responseData);
  const Error& error() const { return myError_; }

  // The JSON mapping alone; nothing when the body is not a JSON error.
  static std::optional<Error> b2ErrorForConnection(const HTTPConnection& connection, const Data& responseData);

  // The integer value of a header text as a number reader takes it: leading
  // white space, an optional sign, then digits up to the first other
  // character; 0 when there are none; clamped to the 32-bit range.
  static int32_t integerValue(const std::string& text);

 private:
  Error myError_;
};

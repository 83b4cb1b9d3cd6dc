#pragma once
// The JSON part of the error mapping of the Google interfaces, which the
// Drive and the Cloud Storage clients share (GoogleDriveErrorResult,
// GCSErrorResult): a body whose "Content-Type" begins with
// "application/json" and that parses, with an "error" object, gives code
// -12 for HTTP 403, -2 for HTTP 404, else the object's "code", and the
// entries "errorCode", "errorMessage" and the description (the message), in
// that order, ending at the first missing value. Nothing for any other body
// and for a JSON error without a code for a status other than 403 and 404,
// so the caller's fallback keeps the HTTP status.
//
// Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class GoogleErrorJSON {
 public:
  GoogleErrorJSON() = delete;

  // The error in `domain`; a body that does not parse goes to the error
  // log with `parseFailureText` (one %@, the parser's error).
  static std::optional<Error> errorForAnswer(const char* domain, const char* parseFailureText, const Data& data,
                                             const std::optional<std::string>& contentType, int32_t httpErrorCode);
};

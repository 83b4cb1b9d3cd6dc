#pragma once
// Turns a failed answer of the Google Drive interface into an error value
// of "GoogleDriveErrorDomain":
// - a JSON body ("Content-Type" beginning with "application/json") with an
//   "error" object: code -12 for HTTP 403, -2 for HTTP 404, else the
//   object's "code"; the entries
//   "errorCode", "errorMessage" and the description (the message), in that
//   order, ending at the first missing value;
// - any other body, or a JSON error without a code for a status other
//   than 403 and 404: the HTTP status as code and "%@: HTTP error %d".
//
// A plain value; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class GoogleDriveErrorResult {
 public:
  static constexpr const char* kErrorDomain = "GoogleDriveErrorDomain";

  GoogleDriveErrorResult(const std::string& action, const Data& data, const std::optional<std::string>& contentType,
                         int32_t httpErrorCode);
  const Error& error() const { return myError_; }

  // The JSON part of the mapping; nothing when the body is not usable.
  static std::optional<Error> googleDriveErrorForAction(const std::string& action, const Data& data,
                                                        const std::optional<std::string>& contentType,
                                                        int32_t httpErrorCode);

 private:
  Error myError_;
};

#pragma once
// Turns a failed answer of the Cloud Storage interface into an error value
// of "GoogleCloudStorageErrorDomain": a JSON "error" object as for Google
// Drive (-12 for HTTP 403, -2 for 404, else its "code"; entries
// "errorCode", "errorMessage" and the description); any other body, or a
// JSON error without a code for another status, the HTTP status with
// "%@: Forbidden", "%@: Not found" or "%@: HTTP error %d".
//
// A plain value; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class GCSErrorResult {
 public:
  static constexpr const char* kErrorDomain = "GoogleCloudStorageErrorDomain";

  GCSErrorResult(const std::string& action, const Data& data, const std::optional<std::string>& contentType,
                 int32_t httpErrorCode);
  const Error& error() const { return myError_; }

  static std::optional<Error> googleCloudStorageErrorForAction(const std::string& action, const Data& data,
                                                               const std::optional<std::string>& contentType,
                                                               int32_t httpErrorCode);

 private:
  Error myError_;
};

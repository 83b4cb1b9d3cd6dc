#pragma once
// The error value of a failed Amazon Drive answer, in
// "AmazonDriveErrorDomain".
//
// Only a body whose content type begins with "application/json" or is
// "application/vnd.error+json" is read, and only when it is JSON; otherwise
// the code is the HTTP status and the description "%@: HTTP error %d"
// (action, status). A JSON body gives the description of its member
// "message" ("HTTP error %d" without one) and the code:
//   400 "Next token is expired"                  -38 (kErrorListingTokenExpired)
//   400 whose message is JSON with "statusCode"
//       "404"                                    as a 404
//   400 whose message is "Cannot read from request."  500
//   other 400                                    400
//   403                                          -12 (kErrorForbidden)
//   404                                          -2, "%@ not found" (the path
//                                                of the request's address)
//   any other status                             the status
// The extra entries hold, besides the description, "code" (the JSON member
// "code") and "nodeId" (the member "nodeId" of the object "info") when the
// answer has them: folder creation and uploads read both.
//
// Stateless apart from its one result; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class AmazonDriveErrorResult {
 public:
  // `action` is "<method> <address>" as logged; `url` the request's address.
  AmazonDriveErrorResult(const std::string& action, const URL& url, const Data& data,
                         const std::optional<std::string>& contentType, int32_t httpErrorCode);

  const Error& error() const { return myError_; }

  static Error amazonDriveErrorForAction(const std::string& action, const URL& url, const Data& data,
                                         const std::optional<std::string>& contentType, int32_t httpErrorCode);

 private:
  Error myError_;
};

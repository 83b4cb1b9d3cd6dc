#pragma once
// The error value of a failed Microsoft Graph answer, in
// "MSGraphErrorDomain":
// - a JSON body (Content-Type beginning with "application/json") that
//   parses: the description is the "message" of its "error" object ("HTTP
//   error %d" with the status when there is none); the code is -12 for 403,
//   -2 for 404, -39 when the error's "code" is "quotaLimitReached", else the
//   status; every member of the "error" object is an extra entry under its
//   own key (texts, numbers and Booleans as they are, other values as
//   their JSON text); a "Retry-After" response header becomes the entry
//   "Retry-After";
// - any other body: code = the status, description "%@: HTTP error %d"
//   (action, status), no "Retry-After".
// A body that claims to be JSON and is not is logged at error level
// ("failed to parse MSGraph response json: %@").
#include <string>

#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/shared/Error.h"

class MSGraphErrorResult {
 public:
  MSGraphErrorResult(const std::string& action, const ServiceResponse& response);
  const Error& error() const { return myError_; }

 private:
  Error myError_;
};

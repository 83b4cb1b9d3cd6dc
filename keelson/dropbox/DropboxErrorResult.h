#pragma once
// The error value of a failed Dropbox answer, in "DropboxErrorDomain", with
// only a description:
// - a JSON body (Content-Type beginning with "application/json") that
//   parses: the description is its "error_summary" (else the body text,
//   else "HTTP error %d"); the code is -26 for 401 (the access token was
//   refused), -12 for 403, -2 for 404, -2 for a 409 whose error names a
//   path that was not found ("error"/"path"/".tag", or for deletes
//   "error"/"path_lookup"/".tag", is "not_found"), else the status;
// - any other body: code = the status, "%@: HTTP error %d" (action,
//   status).
// A body that claims to be JSON and is not is logged at error level
// ("failed to parse dropbox response json: %@").
#include <string>

#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/shared/Error.h"

class DropboxErrorResult {
 public:
  DropboxErrorResult(const std::string& action, const ServiceResponse& response);
  const Error& error() const { return myError_; }

 private:
  Error myError_;
};

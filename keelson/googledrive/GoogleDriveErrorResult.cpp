/*
 * Makes sure that a failed Drive answer yields an error in each case: the shared JSON mapping is
 * tried first, and the bare HTTP status steps in when that gives nothing.
 */
#include "keelson/googledrive/GoogleDriveErrorResult.h"

#include "keelson/googledrive/GoogleErrorJSON.h"

std::optional<Error> GoogleDriveErrorResult::googleDriveErrorForAction(const std::string& action, const Data& data,
                                                                       const std::optional<std::string>& contentType,
                                                                       int32_t httpErrorCode) {
  (void)action;
  return GoogleErrorJSON::errorForAnswer(kErrorDomain, "failed to parse google drive response json: %@", data,
                                         contentType, httpErrorCode);
}

GoogleDriveErrorResult::GoogleDriveErrorResult(const std::string& action, const Data& data,
                                               const std::optional<std::string>& contentType, int32_t httpErrorCode) {
  std::optional<Error> e = googleDriveErrorForAction(action, data, contentType, httpErrorCode);
  // With action "list" and status 500 the fallback reads "list: HTTP error 500" and carries code
  // 500.
  myError_ = e ? std::move(*e) : Error::make(kErrorDomain, httpErrorCode, "%@: HTTP error %d", action, httpErrorCode);
}

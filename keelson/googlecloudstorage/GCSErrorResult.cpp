/*
 * Builds the error in two stages: the constructor first asks googleCloudStorageErrorForAction()
 * for the error described in the body, and falls back to the bare HTTP status when that gives
 * nothing.
 */
#include "keelson/googlecloudstorage/GCSErrorResult.h"

#include "keelson/googledrive/GoogleErrorJSON.h"

std::optional<Error> GCSErrorResult::googleCloudStorageErrorForAction(const std::string& action, const Data& data,
                                                                      const std::optional<std::string>& contentType,
                                                                      int32_t httpErrorCode) {
  (void)action;
  // The "%@" is left for errorForAnswer(), which gets the text as a format.
  return GoogleErrorJSON::errorForAnswer(kErrorDomain, "failed to parse google cloud storage response json: %@", data,
                                         contentType, httpErrorCode);
}

GCSErrorResult::GCSErrorResult(const std::string& action, const Data& data,
                               const std::optional<std::string>& contentType, int32_t httpErrorCode) {
  std::optional<Error> e = googleCloudStorageErrorForAction(action, data, contentType, httpErrorCode);
  if (e) {
    myError_ = std::move(*e);
  } else if (httpErrorCode == 403) {
    myError_ = Error::make(kErrorDomain, httpErrorCode, "%@: Forbidden", action);
  } else if (httpErrorCode == 404) {
    myError_ = Error::make(kErrorDomain, httpErrorCode, "%@: Not found", action);
  } else {
    // The fallback keeps the HTTP status as the code, so an unreadable answer with status 500
    // yields code 500 and "<action>: HTTP error 500".
    myError_ = Error::make(kErrorDomain, httpErrorCode, "%@: HTTP error %d", action, httpErrorCode);
  }
}

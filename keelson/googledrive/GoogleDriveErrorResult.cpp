#include "keelson/googledrive/GoogleDriveErrorResult.h"

#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

bool beginsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

}  // namespace

std::optional<Error> GoogleDriveErrorResult::googleDriveErrorForAction(const std::string& action, const Data& data,
                                                                       const std::optional<std::string>& contentType,
                                                                       int32_t httpErrorCode) {
  (void)action;
  if (!beginsWith(contentType, "application/json")) return std::nullopt;
  VTLogDebug("google drive response json: %@", ServiceJSON::textWithoutLineFeeds(data));
  Error parseError;
  std::optional<nlohmann::json> json = ServiceJSON::parse(data, &parseError);
  if (!json) {
    VTLogError("failed to parse google drive response json: %@", parseError);
    return std::nullopt;
  }
  std::optional<int64_t> code;
  std::optional<std::string> message;
  const nlohmann::json* errorObject = ServiceJSON::member(*json, {"error"});
  if (errorObject && errorObject->is_object()) {
    code = ServiceJSON::integer(*errorObject, {"code"});
    message = ServiceJSON::string(*errorObject, {"message"});
  }
  if (httpErrorCode == 403) {
    code = kErrorForbidden;
  } else if (httpErrorCode == 404) {
    code = kErrorNotFound;
  } else if (!code) {
    // An error answer without a code of its own is mapped like one that is
    // not JSON: it keeps its HTTP status, so that it is never reported as
    // code 0 and still meets the retry rules of its status.
    return std::nullopt;
  }
  std::vector<ErrorEntry> entries{{"errorCode", *code}};
  if (message) {
    entries.push_back({"errorMessage", *message});
    entries.push_back({Error::kLocalizedDescriptionKey, *message});
  }
  return Error(kErrorDomain, *code, std::move(entries));
}

GoogleDriveErrorResult::GoogleDriveErrorResult(const std::string& action, const Data& data,
                                               const std::optional<std::string>& contentType, int32_t httpErrorCode) {
  std::optional<Error> e = googleDriveErrorForAction(action, data, contentType, httpErrorCode);
  myError_ = e ? std::move(*e) : Error::make(kErrorDomain, httpErrorCode, "%@: HTTP error %d", action, httpErrorCode);
}

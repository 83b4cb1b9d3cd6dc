#include "keelson/googlecloudstorage/GCSErrorResult.h"

#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

std::optional<Error> GCSErrorResult::googleCloudStorageErrorForAction(const std::string& action, const Data& data,
                                                                      const std::optional<std::string>& contentType,
                                                                      int32_t httpErrorCode) {
  (void)action;
  if (!contentType || contentType->rfind("application/json", 0) != 0) return std::nullopt;
  VTLogDebug("google drive response json: %@", ServiceJSON::textWithoutLineFeeds(data));
  Error parseError;
  std::optional<nlohmann::json> json = ServiceJSON::parse(data, &parseError);
  if (!json) {
    VTLogError("failed to parse google cloud storage response json: %@", parseError);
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
    // Mapped like a body that is not JSON, so the status is kept.
    return std::nullopt;
  }
  std::vector<ErrorEntry> entries{{"errorCode", *code}};
  if (message) {
    entries.push_back({"errorMessage", *message});
    entries.push_back({Error::kLocalizedDescriptionKey, *message});
  }
  return Error(kErrorDomain, *code, std::move(entries));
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
    myError_ = Error::make(kErrorDomain, httpErrorCode, "%@: HTTP error %d", action, httpErrorCode);
  }
}

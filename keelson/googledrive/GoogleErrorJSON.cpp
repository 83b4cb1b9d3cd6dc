#include "keelson/googledrive/GoogleErrorJSON.h"

#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

std::optional<Error> GoogleErrorJSON::errorForAnswer(const char* domain, const char* parseFailureText,
                                                     const Data& data, const std::optional<std::string>& contentType,
                                                     int32_t httpErrorCode) {
  if (!contentType || contentType->rfind("application/json", 0) != 0) return std::nullopt;
  VTLogDebug("google drive response json: %@", textExcerpt(ServiceJSON::textWithoutLineFeeds(data)));
  Error parseError;
  std::optional<nlohmann::json> json = ServiceJSON::parse(data, &parseError);
  if (!json) {
    VTLogError(parseFailureText, parseError);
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
  return Error(domain, *code, std::move(entries));
}

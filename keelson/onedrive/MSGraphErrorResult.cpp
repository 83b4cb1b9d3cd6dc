/*
 * Turns a failed HTTP answer into one Error, preferring the details of a JSON body and falling
 * back to the bare status. Members of Graph's "error" object become entries of the Error, which
 * lets callers such as the upload code branch on its "code" text.
 */
#include "keelson/onedrive/MSGraphErrorResult.h"

#include <strings.h>

#include "keelson/onedrive/MSGraphErrorDomain.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// Compares only the start, ignoring case, so "application/json; charset=utf-8" matches as well.
bool isJSONContentType(const std::optional<std::string>& contentType) {
  static const char kPrefix[] = "application/json";
  return contentType && contentType->size() >= sizeof(kPrefix) - 1 &&
         strncasecmp(contentType->c_str(), kPrefix, sizeof(kPrefix) - 1) == 0;
}

// The JSON library counts unsigned numbers as integers too, hence the exclusion. Unsigned values
// above INT64_MAX become doubles and may lose digits; objects, arrays and null are kept as JSON
// text.
ErrorValue entryValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return static_cast<int64_t>(value.get<bool>() ? 1 : 0);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number()) return value.get<double>();
  return value.dump();
}

}  // namespace

MSGraphErrorResult::MSGraphErrorResult(const std::string& action, const ServiceResponse& response) {
  const int32_t status = response.statusCode;
  if (isJSONContentType(response.contentType())) {
    VTLogDebugObj(this, "MSGraph response json: %@", ServiceJSON::loggableText(response.body));
    Error parseError;
    std::optional<nlohmann::json> json = ServiceJSON::parse(response.body, &parseError);
    if (json) {
      std::string description = stringWithFormat("HTTP error %d", status);
      const nlohmann::json* errorObject = ServiceJSON::member(*json, {"error"});
      // An "error" that is not an object is treated as absent, leaving the generic description.
      if (errorObject && !errorObject->is_object()) errorObject = nullptr;
      if (errorObject) {
        if (std::optional<std::string> message = ServiceJSON::string(*errorObject, {"message"})) {
          description = *message;
        }
      }
      // Other statuses stay as they are, so a conflict is still 409.
      int64_t code = status == 403 ? kErrorForbidden : status == 404 ? kErrorNotFound : status;
      Error e(kMSGraphErrorDomain, code, description);
      if (errorObject) {
        for (auto it = errorObject->begin(); it != errorObject->end(); ++it) {
          // Keeps the description chosen above from being replaced.
          if (it.key() == Error::kLocalizedDescriptionKey) continue;
          e.setEntry(it.key(), entryValue(it.value()));
        }
        if (ServiceJSON::string(*errorObject, {"code"}) == std::optional<std::string>("quotaLimitReached")) {
          // Rebuilding from the entries changes the code but keeps the details copied so far.
          e = Error(kMSGraphErrorDomain, kErrorStorageQuotaExceeded, e.entries());
        }
      }
      if (std::optional<std::string> retryAfter = response.header("Retry-After")) {
        e.setEntry("Retry-After", *retryAfter);
      }
      myError_ = std::move(e);
      return;
    }
    VTLogError("failed to parse MSGraph response json: %@", parseError);
  }
  // Reached without a JSON type or when parsing failed; the code is the raw status, even for 403
  // and 404.
  myError_ = Error::make(kMSGraphErrorDomain, status, "%@: HTTP error %d", action, status);
}

/*
 * Turns a failed HTTP answer into one Error whose code callers can branch on. The constructor
 * merely stores what the static function returns. That function parses the body, maps the status
 * to a code, looks inside the message of a 400 for a nested status, and applies the not-found
 * result last so that both routes to it end alike.
 */
#include "keelson/amazondrive/AmazonDriveErrorResult.h"

#include <strings.h>

#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

// The 16 is the length of "application/json", so this is a prefix test without regard to case:
// "Application/JSON; charset=utf-8" matches. The second type must match exactly.
bool isJSONContentType(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  return strncasecmp(contentType->c_str(), "application/json", 16) == 0 ||
         *contentType == "application/vnd.error+json";
}

// Whether the member is the status 404, as text (as the service sends it)
// or as a number.
bool isStatus404(const nlohmann::json* statusCode) {
  if (!statusCode) return false;
  if (statusCode->is_string()) return statusCode->get<std::string>() == "404";
  return statusCode->is_number_integer() && statusCode->get<int64_t>() == 404;
}

}  // namespace

AmazonDriveErrorResult::AmazonDriveErrorResult(const std::string& action, const URL& url, const Data& data,
                                               const std::optional<std::string>& contentType, int32_t httpErrorCode)
    : myError_(amazonDriveErrorForAction(action, url, data, contentType, httpErrorCode)) {}

Error AmazonDriveErrorResult::amazonDriveErrorForAction(const std::string& action, const URL& url, const Data& data,
                                                        const std::optional<std::string>& contentType,
                                                        int32_t httpErrorCode) {
  std::optional<nlohmann::json> json;
  if (isJSONContentType(contentType)) {
    Error parseError;
    json = ServiceJSON::parse(data, &parseError);
    if (!json) VTLogError("failed to parse Amazon Cloud Drive response json: %@", parseError);
  }
  // Reached for another content type as well as for a body that fails to parse. A 404 with an HTML
  // body therefore keeps the code 404 and does not become kErrorNotFound.
  if (!json) return Error::make(kAmazonDriveErrorDomain, httpErrorCode, "%@: HTTP error %d", action, httpErrorCode);

  std::string description =
      ServiceJSON::string(*json, {"message"}).value_or(stringWithFormat("HTTP error %d", httpErrorCode));
  int64_t code = httpErrorCode;
  bool notFound = httpErrorCode == 404;
  if (httpErrorCode == 400) {
    if (description == "Next token is expired") {
      code = kErrorListingTokenExpired;
    } else {
      Error parseError;
      // The message may itself be JSON text: {"statusCode":"404"} parses, sets notFound and ends
      // as kErrorNotFound. Plain text failing to parse is an ordinary case, hence the debug level.
      std::optional<nlohmann::json> inner = ServiceJSON::parse(description, &parseError);
      if (inner) {
        if (isStatus404(ServiceJSON::member(*inner, {"statusCode"}))) {
          notFound = true;
        } else {
          VTLogError("status code 400 but unexpected status code in message: %@", textExcerpt(description));
        }
      } else {
        VTLogDebug("failed to parse '%@': %@", textExcerpt(description), parseError);
        if (description == "Cannot read from request.") {
          code = 500;
        } else {
          VTLogWarn("unexpected 400 error: %@", textExcerpt(description));
        }
      }
    }
  } else if (httpErrorCode == 403) {
    code = kErrorForbidden;
  }
  // Comes after the status branches because it overrides both the code 400 and a description that
  // may be raw JSON.
  if (notFound) {
    code = kErrorNotFound;
    description = stringWithFormat("%@ not found", url.path());
  }
  Error error(kAmazonDriveErrorDomain, code, description);
  if (std::optional<std::string> serviceCode = ServiceJSON::string(*json, {"code"})) {
    error.setEntry("code", *serviceCode);
  }
  if (std::optional<std::string> nodeId = ServiceJSON::string(*json, {"info", "nodeId"})) {
    error.setEntry("nodeId", *nodeId);
  }
  return error;
}

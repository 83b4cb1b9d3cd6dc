/*
 * Works out one Error from a failed response during construction; afterwards the object merely
 * holds it. A JSON body that parses fills myError_ and returns early, and every other case falls
 * through to the generic message at the end.
 */
#include "keelson/dropbox/DropboxErrorResult.h"

#include <strings.h>

#include "keelson/dropbox/DropboxErrorDomain.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

DropboxErrorResult::DropboxErrorResult(const std::string& action, const ServiceResponse& response) {
  const int32_t status = response.statusCode;
  const std::optional<std::string> contentType = response.contentType();
  // Comparing just the first 16 characters, ignoring case, also accepts "application/json;
  // charset=utf-8".
  if (contentType && strncasecmp(contentType->c_str(), "application/json", 16) == 0) {
    VTLogDebugObj(this, "dropbox response json: %@", ServiceJSON::loggableText(response.body));
    Error parseError;
    std::optional<nlohmann::json> json = ServiceJSON::parse(response.body, &parseError);
    if (json) {
      std::string description;
      if (std::optional<std::string> summary = ServiceJSON::string(*json, {"error_summary"})) {
        description = *summary;
      } else {
        description = ServiceJSON::textWithoutLineFeeds(response.body);
      }
      // Also covers an error_summary that is present but empty.
      if (description.empty()) description = stringWithFormat("HTTP error %d", status);
      int64_t code = status;
      if (status == 401) {
        code = kErrorAccessRevoked;
      } else if (status == 403) {
        code = kErrorForbidden;
      } else if (status == 404) {
        code = kErrorNotFound;
      } else if (status == 409) {
        // Compared as optionals, so an absent tag is simply unequal. Other conflicts keep 409,
        // which Dropbox::createDirectoryWithName() looks for.
        const std::optional<std::string> notFound("not_found");
        if (ServiceJSON::string(*json, {"error", "path", ".tag"}) == notFound ||
            ServiceJSON::string(*json, {"error", "path_lookup", ".tag"}) == notFound) {
          code = kErrorNotFound;
        }
      }
      myError_ = Error(kDropboxErrorDomain, code, description);
      return;
    }
    VTLogError("failed to parse dropbox response json: %@", parseError);
  }
  myError_ = Error::make(kDropboxErrorDomain, status, "%@: HTTP error %d", action, status);
}

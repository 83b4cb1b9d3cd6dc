// The request core's JSON readers and the clients' error readers over one
// answer body: ServiceJSON's parse, member reads and texts (the log form
// that hides credentials, the header form, the body form), and the error
// mapping of failed Microsoft Graph, Dropbox, Google Drive and Google Cloud
// Storage answers. The input's first byte picks the status (and whether
// the answer says it is JSON), the rest is the body; its first line is also
// the "Retry-After" header.
#include <string>

#include "keelson/dropbox/DropboxErrorResult.h"
#include "keelson/googlecloudstorage/GCSErrorResult.h"
#include "keelson/googledrive/GoogleDriveErrorResult.h"
#include "keelson/onedrive/MSGraphErrorResult.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "support/FuzzSupport.h"

namespace {

constexpr int kStatuses[] = {400, 401, 403, 404, 409, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ServiceResponse response;
  response.statusCode = kStatuses[data[0] & 7];
  response.body = fuzzsupport::bytes(data + 1, size - 1);
  if (!(data[0] & 8)) response.headers["Content-Type"] = "application/json; charset=UTF-8";
  const std::string text(response.body.begin(), response.body.end());
  response.headers["Retry-After"] = text.substr(0, text.find_first_of("\r\n"));

  Error error;
  if (std::optional<nlohmann::json> json = ServiceJSON::parse(response.body, &error)) {
    (void)ServiceJSON::string(*json, {"error", "message"});
    (void)ServiceJSON::integer(*json, {"error", "code"});
    (void)ServiceJSON::integer(*json, {"size"});
    (void)ServiceJSON::boolean(*json, {"has_more"});
    const std::string ascii = ServiceJSON::asciiText(*json);
    for (char c : ascii) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != '\n');
    (void)ServiceJSON::bodyData(*json);
  } else {
    (void)error.fullDescription();
  }
  const std::string loggable = ServiceJSON::loggableText(response.body);
  FUZZ_CHECK(loggable.find('\n') == std::string::npos);

  const std::string action = "GET https://service.example/path";
  (void)MSGraphErrorResult(action, response).error().fullDescription();
  (void)DropboxErrorResult(action, response).error().fullDescription();
  (void)GoogleDriveErrorResult(action, response.body, response.contentType(), response.statusCode)
      .error()
      .fullDescription();
  (void)GCSErrorResult(action, response.body, response.contentType(), response.statusCode).error().fullDescription();
  return 0;
}

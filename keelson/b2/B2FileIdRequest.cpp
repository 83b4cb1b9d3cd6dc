/*
 * Looks up a file id by asking for at most one name that begins with the wanted one. The exchange
 * reports success whenever the service gives a readable answer, leaving the id empty if the file
 * is not there, and the outer method turns an empty id into a not-found error. That split keeps a
 * missing file from counting as a failed attempt in the request loop.
 */
#include "keelson/b2/B2FileIdRequest.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

bool B2FileIdRequest::fileIdOnceWithB2Config(const B2Config& config, std::optional<std::string>* fileId,
                                             Error* error) const {
  std::optional<Data> request = B2JSON::write(
      nlohmann::json{{"bucketId", bucketId_}, {"startFileName", relativePath_}, {"prefix", relativePath_},
                     {"maxFileCount", 1}},
      error);
  if (!request) return false;
  std::optional<Data> body = B2Exchange::perform(
      config.apiUrlString() + "/b2api/v1/b2_list_file_names", "POST", config.authorizationToken(),
      {{"Content-Length", stringWithFormat("%lu", request->size())}}, &*request, nullptr, false, error);
  if (!body) return false;
  std::optional<nlohmann::json> json = B2JSON::parseObject(*body, "b2_list_file_names answer", error);
  if (!json) return false;
  // Clears what an earlier attempt may have left; an answer without a files array also counts as
  // nothing found.
  fileId->reset();
  if (const nlohmann::json* files = B2JSON::array(*json, "files")) {
    for (const nlohmann::json& entry : *files) {
      // The prefix also matches longer names: a search for a/b may be answered with a/b.txt, which
      // this comparison rejects.
      if (B2JSON::string(entry, "fileName") == relativePath_) *fileId = B2JSON::string(entry, "fileId");
    }
  }
  return true;
}

std::optional<std::string> B2FileIdRequest::fileIdWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                               Error* error) const {
  VTLogDebug("b2 find-file-id '%@'", relativePath_);
  std::optional<std::string> fileId;
  if (!B2RequestLoop::run(
          account_, delegate, "b2 find-file-id API call failed: %@",
          [&](const B2Config& config, Error* e) { return fileIdOnceWithB2Config(config, &fileId, e); }, {}, error)) {
    return std::nullopt;
  }
  if (!fileId || fileId->empty()) {
    setError(error, Error::make(B2::errorDomain(), kErrorNotFound, "%@ not found", relativePath_));
    return std::nullopt;
  }
  return fileId;
}

/*
 * Deletes one version of a file by posting its name and id, either as a single exchange with a
 * given config or through the request loop, which runs that same exchange with the config it
 * supplies.
 */
#include "keelson/b2/B2DeleteFileVersionRequest.h"

#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Log.h"

bool B2DeleteFileVersionRequest::deleteFileVersionOnceWithB2Config(const B2Config& config, Error* error) const {
  VTLogDebug("deleting file version %@", fileId_);
  std::optional<Data> body = B2JSON::write(nlohmann::json{{"fileName", relativePath_}, {"fileId", fileId_}}, error);
  if (!body) return false;
  // The body must stay alive through this call, as only a pointer to it is passed; Content-Length
  // is its exact byte count.
  return B2Exchange::perform(config.apiUrlString() + "/b2api/v1/b2_delete_file_version", "POST",
                             config.authorizationToken(), {{"Content-Length", stringWithFormat("%lu", body->size())}},
                             &*body, nullptr, false, error)
      .has_value();
}

bool B2DeleteFileVersionRequest::deleteFileVersionWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                               Error* error) const {
  VTLogDebug("b2 delete-file-version '%@' (%@)", relativePath_, fileId_);
  return B2RequestLoop::run(
      account_, delegate, "b2 delete-file-version API call failed: %@",
      [&](const B2Config& config, Error* e) { return deleteFileVersionOnceWithB2Config(config, e); },
      [] { VTLogDebug("B2 delete-file-version API call failed"); }, error);
}

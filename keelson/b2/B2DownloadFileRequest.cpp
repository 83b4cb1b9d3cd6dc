/*
 * Fetches a file or a byte range of it as one block of data, passing the caller's transfer
 * delegate down to the exchange.
 */
#include "keelson/b2/B2DownloadFileRequest.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/Log.h"

std::optional<Data> B2DownloadFileRequest::dataOnceWithB2Config(const B2Config& config, Error* error) const {
  VTLogDebug("b2 download-file %@", path_);
  B2Exchange::Headers headers;
  if (!range_.isWholeFile()) {
    // The header's last byte is inclusive, hence the minus one: location 100 and length 50 give
    // bytes=100-149.
    headers.emplace_back("Range", stringWithFormat("bytes=%llu-%llu", static_cast<unsigned long long>(range_.location),
                                                   static_cast<unsigned long long>(range_.location + range_.length - 1)));
  }
  return B2Exchange::perform(config.downloadUrlString() + "/file" + B2::escapedPath(path_), "GET",
                             config.authorizationToken(), headers, nullptr, dtd_, true, error);
}

std::optional<Data> B2DownloadFileRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                            Error* error) const {
  std::optional<Data> result;
  B2RequestLoop::run(
      account_, delegate, "b2 download-file API call failed: %@",
      [&](const B2Config& config, Error* e) {
        // Assigned on every attempt, so a failed one clears what was there, and the emptiness of
        // the result tells the caller what the loop's own bool would.
        result = dataOnceWithB2Config(config, e);
        return result.has_value();
      },
      {}, error);
  return result;
}

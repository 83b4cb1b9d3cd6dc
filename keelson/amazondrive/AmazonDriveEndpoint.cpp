/*
 * Caches a target's service addresses and root folder id as a small JSON file, and rebuilds them
 * from it under strict checks. A read checks the UUID, builds the path, loads a bounded number of
 * bytes and hands them to endpointFromData, which returns an endpoint only when every step
 * succeeds. A save repeats the UUID check, makes the parent folders and writes jsonData(). The
 * address checks sit on the reading side; the constructor takes its arguments as they come.
 */
#include "keelson/amazondrive/AmazonDriveEndpoint.h"

#include <cerrno>

#include "keelson/amazondrive/AmazonDriveConstants.h"
#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/io/CachedFile.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/shared/UTF8.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr uint64_t kMaxFileSize = 64 * 1024;

Error endpointError(int64_t code, const std::string& description) {
  return Error(kAmazonDriveErrorDomain, code, description);
}

// Must run before endpointsFileForCacheUUID, which pastes the text into a path as it stands.
// Loading and saving both call it first, so neither touches the disk for a malformed UUID.
bool checkCacheUUID(const std::string& cacheUUID, Error* error) {
  if (UUIDSyntax::isValidUUID(cacheUUID)) return true;
  setError(error, endpointError(-1, stringWithFormat("invalid cache UUID '%@'", cacheUUID)));
  return false;
}

// The whole file: a regular file, not a link, read without blocking and
// no longer than such a file can be.
std::optional<Data> readFile(const std::string& path, Error* error) {
  Error readError;
  std::optional<Data> data = CachedFile::contents(path, kMaxFileSize, &readError);
  if (data) return data;
  // An absent file gets a code of its own, so a caller can tell "nothing cached yet" from a file
  // that exists but cannot be used.
  if (readError.code() == ENOENT) {
    setError(error, endpointError(kErrorNotFound, stringWithFormat("%@ not found", path)));
  } else if (readError.code() == EINVAL || readError.code() == EFBIG) {
    // These two errno values share -1 with malformed content, so a caller handles one kind of
    // unusable file.
    setError(error, endpointError(-1, stringWithFormat("%@ is not an Amazon Drive endpoint file", path)));
  } else {
    // Anything else, a permission error for example, keeps its own domain and code.
    setError(error, std::move(readError));
  }
  return std::nullopt;
}

}  // namespace

AmazonDriveEndpoint::AmazonDriveEndpoint(std::string cacheUUID, URL metadataURL, URL contentURL,
                                         std::string rootFolderId)
    : cacheUUID_(std::move(cacheUUID)),
      metadataURL_(std::move(metadataURL)),
      contentURL_(std::move(contentURL)),
      rootFolderId_(std::move(rootFolderId)) {}

std::string AmazonDriveEndpoint::endpointsFileForCacheUUID(const std::string& cacheUUID) {
  return stringWithFormat("%@/%@/amazon_drive_endpoint", UserLibrary::kivCachePath(), cacheUUID);
}

bool AmazonDriveEndpoint::isServiceURL(const URL& url) {
  if (url.scheme() != "https" || url.user() || url.password()) return false;
  // A missing port passes, because https then means 443.
  if (url.port() && *url.port() != 443) return false;
  // Request paths are appended as plain text. After a base ending in "?a=b", an appended
  // "nodes/..." would become part of the query instead of the path.
  if (url.query() || url.fragment()) return false;
  const std::string& path = url.rawPath();
  // The empty test has to come first, since front() and back() are undefined on an empty string. A
  // path of just "/" passes both of the others.
  if (path.empty() || path.front() != '/' || path.back() != '/') return false;
  return AmazonDriveConstants::isServiceHost(url.host());
}

std::optional<AmazonDriveEndpoint> AmazonDriveEndpoint::endpointForCacheUUID(const std::string& cacheUUID,
                                                                             Error* error) {
  if (!checkCacheUUID(cacheUUID, error)) return std::nullopt;
  const std::string path = endpointsFileForCacheUUID(cacheUUID);
  std::optional<Data> data = readFile(path, error);
  if (!data) return std::nullopt;
  return endpointFromData(cacheUUID, *data, path, error);
}

// The UUID is stored here without a check; endpointForCacheUUID has checked it already, and save()
// checks it again before using it in a path.
std::optional<AmazonDriveEndpoint> AmazonDriveEndpoint::endpointFromData(const std::string& cacheUUID,
                                                                         const Data& data, const std::string& path,
                                                                         Error* error) {
  // Tested ahead of the parser so that undecodable bytes are reported with the file's path.
  if (!isValidUTF8(data.data(), data.size())) {
    setError(error, endpointError(-1, stringWithFormat("contents of %@ not a UTF8 string", path)));
    return std::nullopt;
  }
  std::optional<nlohmann::json> json = ServiceJSON::parse(data, error);
  if (!json) return std::nullopt;
  std::optional<std::string> metadata = ServiceJSON::string(*json, {"metadataURL"});
  std::optional<std::string> content = ServiceJSON::string(*json, {"contentURL"});
  std::optional<std::string> rootFolderId = ServiceJSON::string(*json, {"rootFolderId"});
  // Only the root folder id needs an explicit empty test: an empty address cannot pass the https
  // check further down.
  if (!metadata || !content || !rootFolderId || rootFolderId->empty()) {
    setError(error, endpointError(-1, stringWithFormat("%@ lacks metadataURL, contentURL or rootFolderId", path)));
    return std::nullopt;
  }
  std::optional<URL> metadataURL = URL::create(*metadata);
  std::optional<URL> contentURL = URL::create(*content);
  // The order matters: both optionals are known to hold a URL before either is dereferenced.
  if (!metadataURL || !contentURL || !isServiceURL(*metadataURL) || !isServiceURL(*contentURL)) {
    setError(error, endpointError(-1, stringWithFormat("%@ names an address that is not Amazon Drive's", path)));
    return std::nullopt;
  }
  return AmazonDriveEndpoint(cacheUUID, *metadataURL, *contentURL, *rootFolderId);
}

Data AmazonDriveEndpoint::jsonData() const {
  const nlohmann::json json = {{"metadataURL", metadataURL_.absoluteString()},
                               {"contentURL", contentURL_.absoluteString()},
                               {"rootFolderId", rootFolderId_}};
  // With the replace handler, invalid UTF-8 in a member is written as the replacement character;
  // the default handler would throw an exception instead.
  const std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return Data(text.begin(), text.end());
}

bool AmazonDriveEndpoint::save(Error* error) const {
  if (!checkCacheUUID(cacheUUID_, error)) return false;
  const std::string path = endpointsFileForCacheUUID(cacheUUID_);
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  // The folder named by the UUID may not exist before the first save, so it is made before the
  // write.
  if (!FileManagerExtra::ensureParentPathExistsForPath(path, owner.uid(), owner.gid(), error)) return false;
  return Streams::writeData(jsonData(), path, owner.uid(), owner.gid(), nullptr, error);
}

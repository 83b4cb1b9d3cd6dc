#pragma once
// The two service addresses of an Amazon Drive account (metadata and
// content) and its root folder id, cached per target in the file
// "<cache>/<target UUID>/amazon_drive_endpoint" (UserLibrary::kivCachePath):
// one JSON object with the string members "metadataURL", "contentURL" and
// "rootFolderId".
//
// The file lies in the user's cache, where anything may have written it, and
// the client sends its access token to these addresses: a file is used only
// when both addresses are service addresses (isServiceURL) and the root
// folder id is text; any other content fails to read with -1, so that the
// client asks the service again and writes the file anew.
//
// A value; reading and saving touch only the file. Any thread; several
// clients of one target may save at once: the file is written atomically
// and the last write wins.
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class AmazonDriveEndpoint {
 public:
  AmazonDriveEndpoint(std::string cacheUUID, URL metadataURL, URL contentURL, std::string rootFolderId);

  // Reads the file of the target. Missing: -2 "%@ not found" (the file's
  // path). Not UTF-8: -1 "contents of %@ not a UTF8 string". Not JSON: the
  // JSON reader's error. A member missing or of another kind, or an
  // address that is not a service address: -1 naming the file. A cache
  // UUID that is not a UUID: -1 "invalid cache UUID '%@'" (it would name a
  // path). Other read failures: "UnixErrorDomain" with the errno value.
  static std::optional<AmazonDriveEndpoint> endpointForCacheUUID(const std::string& cacheUUID, Error* error);
  // The endpoint described by the file's bytes (`path` names the file in
  // error texts); the checks of endpointForCacheUUID.
  static std::optional<AmazonDriveEndpoint> endpointFromData(const std::string& cacheUUID, const Data& data,
                                                             const std::string& path, Error* error);
  // "%@/%@/amazon_drive_endpoint" with the cache folder and the UUID.
  static std::string endpointsFileForCacheUUID(const std::string& cacheUUID);

  // Whether an address may receive the access token and serve as a base
  // that request paths are appended to: "https", no user or password, no
  // port other than 443, no query or fragment, a service host
  // (AmazonDriveConstants::isServiceHost), and a path that ends with "/"
  // (so an appended path cannot reach into the host name).
  static bool isServiceURL(const URL& url);

  // Writes the file atomically with the cache owner, creating its folders.
  bool save(Error* error) const;
  // The file's JSON text.
  Data jsonData() const;

  const std::string& cacheUUID() const { return cacheUUID_; }
  const URL& metadataURL() const { return metadataURL_; }
  const URL& contentURL() const { return contentURL_; }
  const std::string& rootFolderId() const { return rootFolderId_; }

 private:
  std::string cacheUUID_;
  URL metadataURL_;
  URL contentURL_;
  std::string rootFolderId_;
};

/*
 * Answers file-system calls by passing them to an S3Service or an S3Lister under "/bucket/key"
 * paths. create() checks the endpoint and picks the signing provider once. After that, operations
 * on single objects send their path through translate(), while listings match the path as given
 * against the folder patterns. Creating or removing folders and asking for free space are answered
 * locally, and unsupported calls set an error and return false.
 */
#include "keelson/s3/S3ItemFS.h"

#include <cstdio>
#include <regex>

#include "keelson/aws/AWSRegion.h"
#include "keelson/s3/S3AuthorizationProviderFactory.h"
#include "keelson/s3/S3Lister.h"

namespace {

// Like the patterns below, compiled once on first use, because building a std::regex is costly. It
// checks the lengths of the identifier's groups, not that they are hex digits, and accepts no
// slash after "objects".
const std::regex& objectsFolderPattern() {
  static const std::regex r(R"(^/[^/]+/(glacier/)?\S{8}-\S{4}-\S{4}-\S{4}-\S{12}/objects$)");
  return r;
}
const std::regex& fanOutFolderPattern() {
  static const std::regex r(R"(^/[^/]+/(glacier/)?\S{8}-\S{4}-\S{4}-\S{4}-\S{12}/objects/\S{2}$)");
  return r;
}
// Group 1 runs through "/objects/" and already contains the optional group 2; group 3 is the
// two-character folder and group 4 the remaining 38 characters. translate() relies on this
// numbering.
const std::regex& objectPathPattern() {
  static const std::regex r(R"(^(/[^/]+/(glacier/)?\S{8}-\S{4}-\S{4}-\S{4}-\S{12}/objects/)(\S{2})/([^/]{38})$)");
  return r;
}
// Group 1 stops before "/objects_no_translate", so translate() has to put "/objects/" back. Group
// 3 is the rest and may contain slashes.
const std::regex& noTranslatePattern() {
  static const std::regex r(R"(^(/[^/]+/(glacier/)?\S{8}-\S{4}-\S{4}-\S{4}-\S{12})/objects_no_translate/(.+)$)");
  return r;
}
// Anchored at the front only and meant for regex_search, so it covers everything below the folder.
// A "glacier" folder deeper in the key does not match.
const std::regex& glacierPathPattern() {
  static const std::regex r(R"(^/[^/]+/glacier/)");
  return r;
}

}  // namespace

std::unique_ptr<S3ItemFS> S3ItemFS::create(const URL& endpoint, const std::string& secret, int32_t signatureVersion,
                                           bool useS3IA, Error* error) {
  // The user part is dereferenced below, so an endpoint without one has to be turned away first.
  if (endpoint.host().empty() || !endpoint.user() || endpoint.user()->empty()) {
    setError(error, Error::make(kErrorDomain, -1, "the endpoint %@://%@ names no host or no access key id",
                                endpoint.scheme(), endpoint.host()));
    return nullptr;
  }
  std::optional<AWSRegion> region = AWSRegion::regionWithS3Endpoint(endpoint);
  std::shared_ptr<S3AuthorizationProvider> sap =
      S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory().providerForAccessKey(
          *endpoint.user(), secret, signatureVersion, (region ? *region : AWSRegion::usEast1()).regionName());
  if (!sap) {
    setError(error, Error::make(kErrorDomain, -1, "unsupported S3 request signature version %d", signatureVersion));
    return nullptr;
  }
  S3Service s3(std::move(sap), endpoint.host(), endpoint.port(), endpoint.scheme() == "https");
  // The constructor is protected and out of reach for std::make_unique, hence the plain new.
  return std::unique_ptr<S3ItemFS>(new S3ItemFS(std::move(s3), useS3IA, kErrorDomain));
}

std::string S3ItemFS::translate(const std::string& path) {
  std::smatch m;
  if (std::regex_match(path, m, objectPathPattern())) return m[1].str() + m[3].str() + m[4].str();
  // The result is not translated again: ".../objects_no_translate/ab/<38 characters>" becomes
  // ".../objects/ab/<38 characters>" and keeps the inner slash that the first rule would have
  // removed.
  if (std::regex_match(path, m, noTranslatePattern())) return m[1].str() + "/objects/" + m[3].str();
  return path;
}

Error S3ItemFS::notImplemented(const char* operation) const {
  return Error(domain_, -1, std::string(operation) + " not implemented");
}

std::string S3ItemFS::itemFSDescription() const { return "s3:" + s3_.host(); }

std::optional<Item> S3ItemFS::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  Item item;
  item.setName("/");
  item.setIsDirectory(true);
  return item;
}

std::optional<ItemsByName> S3ItemFS::itemsByNameInDirectoryItem(const Item*, const std::string& path,
                                                                TargetConnectionDelegate* tcd,
                                                                bool* duplicatesWereMerged, Error* error) {
  if (std::regex_match(path, objectsFolderPattern())) {
    // All 256 folders are reported even if the bucket holds no such keys, so whether one is empty
    // shows only when it is listed itself.
    ItemsByName items;
    for (int i = 0; i < 256; ++i) {
      char name[3];
      // Two digits and the terminator fill the three bytes exactly: 0 gives "00" and 255 gives
      // "ff".
      snprintf(name, sizeof(name), "%02x", i);
      Item item;
      item.setName(name);
      item.setIsDirectory(true);
      items[name] = item;
    }
    return items;
  }
  if (std::regex_match(path, fanOutFolderPattern())) {
    // The path has no trailing slash, so its last two characters act as part of a key prefix:
    // ".../objects/ab" finds ".../objects/ab12ef". The lister names that item "ab12ef", which is
    // why two characters are cut off below.
    S3Lister lister(s3_.authorizationProvider(), s3_.host(), s3_.port(), s3_.useSSL(), path, std::string("/"), tcd);
    std::optional<ItemsByName> listed = lister.itemsByName(error);
    if (!listed) return std::nullopt;
    ItemsByName items;
    for (auto& [name, item] : *listed) {
      // Keys that are only the two characters (or a folder of that name)
      // name no object of this folder.
      if (name.size() <= 2) continue;
      std::string rest = name.substr(2);
      // The item's own name has to change together with its map key, or the two would disagree.
      item.setName(rest);
      items[rest] = item;
    }
    return items;
  }
  // Only this branch passes duplicatesWereMerged on; the two above leave it as the caller set it.
  return s3_.itemsByNameInDirectory(path, tcd, duplicatesWereMerged, error);
}

std::optional<Item> S3ItemFS::createDirectoryWithName(const std::string& name, const Item*, const std::string&,
                                                      TargetConnectionDelegate*, Error*) {
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  return item;
}

bool S3ItemFS::removeDirectoryItem(const Item&, const Item*, const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

std::optional<Data> S3ItemFS::contentsOfRange(const ByteRange& range, const Item*, const std::string& itemPath,
                                              DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                              Error* error) {
  return s3_.contentsOfRange(range, translate(itemPath), dtd, tcd, error);
}

std::optional<Item> S3ItemFS::createFileWithData(const Data& data, const std::string& name, const Item*,
                                                 const Item*, const std::string& itemPath, DataTransferDelegate* dtd,
                                                 TargetConnectionDelegate* tcd, Error* error) {
  const std::string path = translate(itemPath);
  // translate() keeps the bucket and "glacier/" parts, so the translated path gives the same
  // answer here as the original one.
  const bool infrequentAccess = useS3IA_ && !std::regex_search(path, glacierPathPattern());
  std::optional<Item> item = s3_.createFileWithData(data, path, infrequentAccess, dtd, tcd, error);
  // The upload used the translated path, whose last component may include the two folder
  // characters; the caller gets back the name it asked for.
  if (item) item->setName(name);
  return item;
}

bool S3ItemFS::moveItem(const Item&, const std::string&, const Item*, const std::string&, const Item*,
                        const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("moveItem"));
  return false;
}

bool S3ItemFS::removeFileItem(const Item&, const std::string& itemPath, TargetConnectionDelegate* tcd, Error* error) {
  return s3_.removeFileAtPath(translate(itemPath), tcd, error);
}

std::optional<uint64_t> S3ItemFS::freeBytesAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  // The service reports no free space. This value stays positive when a caller converts it to a
  // signed 64-bit integer.
  return static_cast<uint64_t>(INT64_MAX);
}

bool S3ItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("updateFingerprint"));
  return false;
}

std::optional<bool> S3ItemFS::isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                                     Error* error) {
  return s3_.isObjectRestoredAtPath(translate(path), tcd, error);
}

bool S3ItemFS::restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                                   bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd, Error* error) {
  return s3_.restoreObjectAtPath(translate(path), days, tier, alreadyRestoredOrRestoring, tcd, error);
}

bool S3ItemFS::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("removeItemById"));
  return false;
}

/*
 * Maps the folder layout its callers use onto flat object names and hands the requests to gcs_.
 * translate() rewrites a file path before a read, an upload or a removal;
 * itemsByNameInDirectoryItem() does the reverse for listings, so that a name it returns leads back
 * to the same object. Folder operations, free space and restore questions are answered locally
 * without a request.
 */
#include "keelson/googlecloudstorage/GCSItemFS.h"

#include <cstdio>
#include <limits>

#include "keelson/googlecloudstorage/GCSLister.h"
#include "keelson/googledrive/GooglePathPattern.h"

namespace {

// The patterns here are function-local statics: each is compiled at the first use and then shared,
// and C++ makes that first initialization thread-safe.
const GooglePathPattern& objectsFolderPattern() {
  static const GooglePathPattern p("^/[^/]+/[^/]+/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects$");
  return p;
}
const GooglePathPattern& subfolderPattern() {
  static const GooglePathPattern p("^/[^/]+/[^/]+/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects/\\S{2}$");
  return p;
}
// Three groups: the path up to "objects/", the two-character folder, and the 38 characters left of
// the object name. A last part of another length does not match, so translate() leaves such a path
// as it is.
const GooglePathPattern& objectPattern() {
  static const GooglePathPattern p("^(/[^/]+/[^/]+/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects/)(\\S{2})/([^/]{38})$");
  return p;
}
const GooglePathPattern& untranslatedObjectPattern() {
  static const GooglePathPattern p("^(/[^/]+/[^/]+/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12})/objects_no_translate/(.+)$");
  return p;
}

}  // namespace

// emailAddress is copied into emailAddress_ before it is moved into gcs_. This relies on
// emailAddress_ being declared first in the class; with the members swapped, the copy would be
// taken from a moved-from string.
GCSItemFS::GCSItemFS(std::string emailAddress, std::string projectNumber,
                     GoogleCloudStorage::RefreshToken refreshToken)
    : emailAddress_(emailAddress), gcs_(std::move(emailAddress), std::move(projectNumber), std::move(refreshToken)) {}

GCSItemFS::GCSItemFS(std::string emailAddress, std::string projectNumber, GoogleCloudStorage::PrivateKey privateKeyPEM)
    : emailAddress_(emailAddress), gcs_(std::move(emailAddress), std::move(projectNumber), std::move(privateKeyPEM)) {}

// Joins the folder and the rest of the name, so "<uuid>/objects/ab/<38 characters>" becomes
// "<uuid>/objects/ab<38 characters>". "<uuid>/objects_no_translate/x/y" becomes
// "<uuid>/objects/x/y", which lets a caller name an object without the folder split. Other paths
// come back unchanged.
std::string GCSItemFS::translate(const std::string& path) {
  if (auto c = objectPattern().captures(path)) return (*c)[0] + (*c)[1] + (*c)[2];
  if (auto c = untranslatedObjectPattern().captures(path)) return (*c)[0] + "/objects/" + (*c)[1];
  return path;
}

std::optional<Item> GCSItemFS::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> GCSItemFS::itemsByNameInDirectoryItem(const Item*, const std::string& path,
                                                                 TargetConnectionDelegate* tcd,
                                                                 bool* duplicatesWereMerged, Error* error) {
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  if (objectsFolderPattern().matches(path)) {
    ItemsByName folders;
    for (int i = 0; i < 256; ++i) {
      // Two hex digits and the terminating null: 10 gives "0a", 255 gives "ff".
      char name[3];
      snprintf(name, sizeof name, "%02x", i);
      Item folder;
      folder.setName(name);
      folder.setIsDirectory(true);
      folders.emplace(name, std::move(folder));
    }
    return folders;
  }
  if (subfolderPattern().matches(path)) {
    const std::string prefix = path.substr(path.size() - 2);
    // The path has no trailing "/", so its end works as a name prefix: ".../objects/ab" lists the
    // objects whose names begin with "ab" instead of the content of a folder "ab".
    GCSLister lister(gcs_.emailAddress(), gcs_.privateKeyPEM(), gcs_.refreshToken(), path, tcd);
    std::optional<ItemsByName> listed = lister.itemsByName(error);
    if (!listed) return std::nullopt;
    ItemsByName byName;
    for (auto& [name, item] : *listed) {
      // A name of just the two characters would be empty once shortened, for example the "ab" that
      // a name prefix ".../objects/ab/" yields.
      if (name.size() <= 2 || name.compare(0, 2, prefix) != 0) continue;
      Item shortened = item;
      // Undoes the join of translate(): "ab" and 38 characters are shown as the 38 characters,
      // since the caller already has "ab" in the folder path.
      shortened.setName(name.substr(2));
      byName[shortened.name()] = std::move(shortened);
    }
    return byName;
  }
  return gcs_.itemsByNameInDirectoryPath(path, tcd, error);
}

std::optional<Item> GCSItemFS::createDirectoryWithName(const std::string& name, const Item*, const std::string&,
                                                       TargetConnectionDelegate*, Error*) {
  Item folder;
  folder.setName(name);
  folder.setIsDirectory(true);
  return folder;
}

// A folder is no object of its own, so there is nothing to remove; the objects below it are not
// touched.
bool GCSItemFS::removeDirectoryItem(const Item&, const Item*, const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

std::optional<Data> GCSItemFS::contentsOfRange(const ByteRange& range, const Item*, const std::string& itemPath,
                                               DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                               Error* error) {
  return gcs_.contentsOfRange(range, translate(itemPath), dtd, tcd, error);
}

std::optional<Item> GCSItemFS::createFileWithData(const Data& data, const std::string& name, const Item*,
                                                  const Item*, const std::string& itemPath,
                                                  DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                                  Error* error) {
  std::optional<Item> item = gcs_.createFileWithData(data, translate(itemPath), dtd, tcd, error);
  // The object is stored under its translated name, which may begin with the two folder
  // characters; the caller gets the item back under the name it asked for.
  if (item) item->setName(name);
  return item;
}

bool GCSItemFS::moveItem(const Item&, const std::string&, const Item*, const std::string&, const Item*,
                         const std::string&, TargetConnectionDelegate*, Error* error) {
  // Fails without a request, so a caller cannot rely on renaming here.
  setError(error, Error(errorDomain(), -1, "moveItem not implemented"));
  return false;
}

bool GCSItemFS::removeFileItem(const Item&, const std::string& itemPath, TargetConnectionDelegate* tcd, Error* error) {
  return gcs_.removeFileAtPath(translate(itemPath), tcd, error);
}

// The largest signed 64-bit value instead of the unsigned one, so it stays positive when converted
// to int64_t.
std::optional<uint64_t> GCSItemFS::freeBytesAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

bool GCSItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) { return true; }

// Objects count as readable at once, so restoreObjectAtPath() has nothing to start and reports
// success too.
std::optional<bool> GCSItemFS::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

bool GCSItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*, Error*) {
  return true;
}

bool GCSItemFS::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, Error(errorDomain(), -1, "removeItemById not implemented"));
  return false;
}

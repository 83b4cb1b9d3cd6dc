/*
 * Answers path-based storage calls with an id-based Drive client. Three anchored patterns decide
 * whether a path is an objects folder, one of its two-character folders or an object below one.
 * The two-character folders exist only in the answers given here: their items carry the id of the
 * real objects folder, and the two characters are taken from the path again when such a folder is
 * listed. File names are therefore lengthened on upload and shortened in listings, and calls on
 * other paths go to the client by item id.
 */
#include "keelson/googledrive/GoogleDriveItemFS.h"

#include <cstdio>
#include <limits>

#include "keelson/googledrive/GoogleDriveFolderLister.h"
#include "keelson/googledrive/GooglePathPattern.h"
#include "keelson/shared/Log.h"

namespace {

// Compiled on the first call and then kept for the life of the process. The end anchor follows
// "objects" directly, so a path with a trailing slash does not match.
const GooglePathPattern& objectsFolderPattern() {
  static const GooglePathPattern p("^/Kiv Backup Data/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects$");
  return p;
}
const GooglePathPattern& subfolderPattern() {
  static const GooglePathPattern p("^(/Kiv Backup Data/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects/)(\\S{2})$");
  return p;
}
// The slash between the second and third group lies outside both, which is what lets translate()
// drop it. Exactly 38 characters must follow it, so a shorter or longer name is left as an
// ordinary path.
const GooglePathPattern& objectPattern() {
  static const GooglePathPattern p(
      "^(/Kiv Backup Data/\\S{8}-\\S{4}-\\S{4}-\\S{4}-\\S{12}/objects/)(\\S{2})/([^/]{38})$");
  return p;
}

// "/a/b" gives "b", a path without a slash comes back whole, and one that ends in a slash gives an
// empty string.
std::string lastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Guards the dereference of itemId() in the callers, for files as well as folders; `what` only
// fills in the message.
bool needFolderItem(const Item* item, const char* what, Error* error) {
  if (item && item->itemId()) return true;
  setError(error, Error::make(GoogleDrive::errorDomain(), -1, "%s item with an id is needed", what));
  return false;
}

}  // namespace

// The client is built from the members, because the parameters have been moved from by then. This
// relies on both strings being declared before googleDrive_ in the class.
GoogleDriveItemFS::GoogleDriveItemFS(std::string emailAddress, std::string refreshToken)
    : emailAddress_(std::move(emailAddress)),
      refreshToken_(std::move(refreshToken)),
      googleDrive_(emailAddress_, refreshToken_) {}

// For ".../objects/ab/" plus 38 characters the groups are ".../objects/", "ab" and the 38
// characters, joined to ".../objects/ab" plus the 38.
std::string GoogleDriveItemFS::translate(const std::string& path) {
  std::optional<std::vector<std::string>> c = objectPattern().captures(path);
  if (!c) return path;
  return (*c)[0] + (*c)[1] + (*c)[2];
}

bool GoogleDriveItemFS::isObjectsFolderPath(const std::string& path) { return objectsFolderPattern().matches(path); }
bool GoogleDriveItemFS::isObjectsSubfolderPath(const std::string& path) { return subfolderPattern().matches(path); }

// Makes no request and cannot fail: "root" is the alias Drive itself accepts for the top folder.
std::optional<Item> GoogleDriveItemFS::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*,
                                                                                     Error*) {
  Item root;
  root.setItemId("root");
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> GoogleDriveItemFS::itemsByNameInDirectoryItem(const Item* directoryItem,
                                                                         const std::string& path,
                                                                         TargetConnectionDelegate* tcd,
                                                                         bool* duplicatesWereMerged, Error* error) {
  if (!needFolderItem(directoryItem, "folder", error)) return std::nullopt;
  if (isObjectsFolderPath(path)) {
    ItemsByName folders;
    for (int i = 0; i < 256; ++i) {
      // Two hex digits and the terminating zero: 10 gives "0a" and 255 gives "ff".
      char name[3];
      snprintf(name, sizeof name, "%02x", i);
      Item folder;
      // The folder has no id of its own. With the id of the objects folder, a later listing of
      // "ab" searches the real folder.
      folder.setItemId(directoryItem->itemId());
      folder.setParentId(directoryItem->itemId());
      folder.setName(name);
      folder.setIsDirectory(true);
      folders.emplace(name, std::move(folder));
    }
    return folders;
  }
  if (isObjectsSubfolderPath(path)) {
    // The prefix has to come from the path, since all 256 folder items share one id.
    const std::string prefix = lastPathComponent(path);
    GoogleDriveFolderLister lister(emailAddress_, refreshToken_, path, directoryItem->itemId(), prefix, tcd);
    std::optional<std::vector<Item>> items = lister.items(error);
    if (!items) return std::nullopt;
    ItemsByName byName;
    for (Item& item : *items) {
      // The service's "contains" also matches inside a name; only names
      // that begin with the folder's two characters belong here.
      if (item.name().size() <= prefix.size() || item.name().compare(0, prefix.size(), prefix) != 0) continue;
      // The size test above leaves at least one character here: with the prefix "ab", "abcd"
      // becomes "cd", while a file named just "ab" is passed over.
      std::string shortName = item.name().substr(prefix.size());
      item.setName(shortName);
      // The key is a separate copy, so moving the item does not disturb it. Of two entries with
      // the same name the one listed last stays.
      byName[shortName] = std::move(item);
    }
    return byName;
  }
  return googleDrive_.itemsByNameInDirectoryItemId(*directoryItem->itemId(), path, tcd, duplicatesWereMerged, error);
}

std::optional<Item> GoogleDriveItemFS::createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                                               const std::string& itemPath,
                                                               TargetConnectionDelegate* tcd, Error* error) {
  if (!needFolderItem(inDirectoryItem, "parent folder", error)) return std::nullopt;
  // Gives the same kind of item as the listing of the objects folder does, without a request, so
  // nothing is created on Drive for a two-character folder.
  if (isObjectsSubfolderPath(itemPath)) {
    Item folder;
    folder.setItemId(inDirectoryItem->itemId());
    folder.setParentId(inDirectoryItem->itemId());
    folder.setName(name);
    folder.setIsDirectory(true);
    return folder;
  }
  return googleDrive_.createDirectoryWithName(name, *inDirectoryItem->itemId(), tcd, error);
}

bool GoogleDriveItemFS::removeDirectoryItem(const Item& directoryItem, const Item*, const std::string& itemPath,
                                            TargetConnectionDelegate* tcd, Error* error) {
  // Must stay ahead of the removal: the item of a two-character folder holds the id of the objects
  // folder, so passing it on would remove that folder with the objects of all 256.
  if (isObjectsSubfolderPath(itemPath)) return true;
  if (!needFolderItem(&directoryItem, "folder", error)) return false;
  return googleDrive_.removeItemById(*directoryItem.itemId(), tcd, error);
}

std::optional<Data> GoogleDriveItemFS::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                       const std::string&, DataTransferDelegate* dtd,
                                                       TargetConnectionDelegate* tcd, Error* error) {
  if (!needFolderItem(fileItem, "file", error)) return std::nullopt;
  return googleDrive_.contentsOfRange(range, *fileItem->itemId(), dtd, tcd, error);
}

std::optional<Item> GoogleDriveItemFS::createFileWithData(const Data& data, const std::string& name,
                                                          const Item* inDirectoryItem, const Item* existingItem,
                                                          const std::string& itemPath, DataTransferDelegate* dtd,
                                                          TargetConnectionDelegate* tcd, Error* error) {
  if (!needFolderItem(inDirectoryItem, "folder", error)) return std::nullopt;
  // The upload takes its name from the path and not from `name`. For an object path that is the
  // 40-character name; for another path it is the last component unchanged.
  const std::string storedName = lastPathComponent(translate(itemPath));
  std::optional<Item> item =
      googleDrive_.createFileWithData(data, storedName, *inDirectoryItem, existingItem, itemPath, dtd, tcd, error);
  // The caller gets back the name it passed in, so that for an object the item agrees with the
  // shortened names of a listing.
  if (item) item->setName(name);
  return item;
}

bool GoogleDriveItemFS::moveItem(const Item&, const std::string&, const Item*, const std::string&, const Item*,
                                 const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, Error(GoogleDrive::errorDomain(), -1, "moveItemAtPath not implemented"));
  return false;
}

bool GoogleDriveItemFS::removeFileItem(const Item& fileItem, const std::string&, TargetConnectionDelegate* tcd,
                                       Error* error) {
  if (!needFolderItem(&fileItem, "file", error)) return false;
  return googleDrive_.removeItemById(*fileItem.itemId(), tcd, error);
}

std::optional<uint64_t> GoogleDriveItemFS::freeBytesAtPath(const std::string&, TargetConnectionDelegate* tcd,
                                                           Error* error) {
  return googleDrive_.freeBytes(tcd, error);
}

bool GoogleDriveItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  return true;
}

std::optional<bool> GoogleDriveItemFS::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

bool GoogleDriveItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*,
                                            Error*) {
  return true;
}

// Works on the bare id, with no path to recognise a two-character folder by. The id from such a
// folder's item means the whole objects folder here.
bool GoogleDriveItemFS::removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error) {
  return googleDrive_.removeItemById(itemId, tcd, error);
}

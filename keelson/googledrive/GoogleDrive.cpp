/*
 * Speaks the Drive v3 REST interface for one account: each operation builds a request from the
 * stored address and refresh token, sends it and turns the answer into Items, bytes or numbers.
 * Failure travels back as an empty optional or false with the caller's error filled in, and the
 * first one ends the operation. Listing a folder is the involved path: entries sharing a name
 * under the backup folder are grouped, the oldest is kept, and children of the other folders are
 * moved into it before those folders go. A listing there can therefore change the account, and can
 * fail because a move or delete failed.
 */
#include "keelson/googledrive/GoogleDrive.h"

#include <algorithm>
#include <limits>
#include <map>

#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/GoogleDriveFolderLister.h"
#include "keelson/googledrive/GoogleDriveRequest.h"
#include "keelson/servicerequest/MultipartBody.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ByteSize.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// removeItemById compares request errors with this domain, so it has to stay equal to the one
// GoogleDriveErrorResult uses.
const std::string kDomain = GoogleDrive::errorDomain();

// The root already ends in a slash: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
std::string joinedPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The boundary must be the one the body was built with, or the service cannot find the parts.
std::string multipartContentType(const std::string& boundary) {
  return "multipart/related; boundary=\"" + boundary + "\"";
}

// An empty result matters to freeBytes, which has to tell a missing limit from a limit of 0.
std::optional<int64_t> decimalMember(const nlohmann::json& object, const char* key) {
  return ServiceJSON::integer(object, {key});
}

}  // namespace

URL GoogleDrive::endpoint() { return *URL::create(std::string("https://") + GoogleConstants::kAPIHost + "/drive"); }

// The first literal ends in a blank on purpose: adjacent literals are joined as they stand, so
// without it two scopes would run into one.
std::string GoogleDrive::oauthScope() {
  return "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/drive "
         "https://www.googleapis.com/auth/drive.appdata https://www.googleapis.com/auth/drive.file";
}

GoogleDrive::GoogleDrive(std::string emailAddress, std::string refreshToken)
    : emailAddress_(std::move(emailAddress)), refreshToken_(std::move(refreshToken)) {}

// Drive v3 refuses an about request that names no fields, so the query asks for the quota object
// and nothing else.
std::optional<nlohmann::json> GoogleDrive::about(TargetConnectionDelegate* tcd, Error* error) {
  auto request = GoogleDriveRequest::create(emailAddress_, "GET", "/drive/v3/about",
                                            "fields=" + PercentEscaping::escapeUnreserved("storageQuota/*"),
                                            refreshToken_, nullptr, tcd, error);
  if (!request) return std::nullopt;
  std::optional<Data> body = request->data(error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*body, error);
  if (!json) return std::nullopt;
  // An array or a bare number is valid JSON too, but callers look up members and need an object.
  if (!json->is_object()) {
    setError(error, Error(kDomain, -1, "Google Drive about response is not a JSON object"));
    return std::nullopt;
  }
  return json;
}

// Subtracts usage from limit: 30 used of 100 gives 70. Missing values are not errors: an absent
// usage counts as 0, and an absent limit leaves the largest int64_t, so such an account appears
// practically unlimited.
std::optional<uint64_t> GoogleDrive::freeBytes(TargetConnectionDelegate* tcd, Error* error) {
  std::optional<nlohmann::json> json = about(tcd, error);
  if (!json) return std::nullopt;
  const nlohmann::json* quota = ServiceJSON::member(*json, {"storageQuota"});
  int64_t usage = 0;
  int64_t limit = std::numeric_limits<int64_t>::max();
  if (quota) {
    usage = decimalMember(*quota, "usage").value_or(0);
    if (std::optional<int64_t> l = decimalMember(*quota, "limit")) {
      limit = *l;
    } else {
      VTLogDebug("no limit in this Google Drive account");
    }
  } else {
    VTLogDebug("no limit in this Google Drive account");
  }
  // Clamped before the casts, since a negative value cast to uint64_t would be logged as an
  // enormous size.
  VTLogDebug("Google Drive space for %@: %@ of %@", emailAddress_,
             ByteSize::descriptionForSize(static_cast<uint64_t>(std::max<int64_t>(usage, 0))),
             ByteSize::descriptionForSize(static_cast<uint64_t>(std::max<int64_t>(limit, 0))));
  // An account over its limit has no free space (rather than a wrapped-
  // around huge number).
  if (usage >= limit) return 0;
  return static_cast<uint64_t>(limit) - static_cast<uint64_t>(std::max<int64_t>(usage, 0));
}

// Works in two ways. Outside the backup folder nothing is changed, and of several entries with one
// name the last listed is returned. Under it the first pass only collects, and the second settles
// each duplicated name in turn. A failure there returns nothing, though merges already made for
// earlier names remain in the account.
std::optional<ItemsByName> GoogleDrive::itemsByNameInDirectoryItemId(const std::string& folderId,
                                                                     const std::string& directoryPath,
                                                                     TargetConnectionDelegate* tcd,
                                                                     bool* duplicatesWereMerged, Error* error) {
  GoogleDriveFolderLister lister(emailAddress_, refreshToken_, directoryPath, folderId, std::nullopt, tcd);
  std::optional<std::vector<Item>> items = lister.items(error);
  if (!items) return std::nullopt;

  // Searching from position 0 can match only at the very start, so "/Kiv Backup Data/a" merges and
  // "/x/Kiv Backup Data" does not.
  const bool merges = directoryPath.rfind(kBackupFolderPath, 0) == 0;
  ItemsByName byName;
  std::vector<std::string> duplicatedNames;
  std::map<std::string, std::vector<Item>> entriesByName;
  for (const Item& item : *items) {
    // Each entry is kept, the first of a name included, because a duplicate shows itself only when
    // the second one arrives.
    if (merges) entriesByName[item.name()].push_back(item);
    auto found = byName.find(item.name());
    if (found == byName.end()) {
      byName.emplace(item.name(), item);
      continue;
    }
    if (!merges) {
      found->second = item;
      continue;
    }
    // A name is noted once however often it recurs; three entries named "a" must lead to one
    // merge, not two.
    if (std::find(duplicatedNames.begin(), duplicatedNames.end(), item.name()) == duplicatedNames.end()) {
      duplicatedNames.push_back(item.name());
    }
  }
  for (const std::string& name : duplicatedNames) {
    std::vector<Item>& entries = entriesByName[name];
    // Checked for the whole group before any of it is deleted: the age comparison below
    // dereferences each date, and without one the oldest entry cannot be told.
    for (const Item& entry : entries) {
      if (!entry.createdDate()) {
        setError(error, Error::make(kDomain, -1, "missing createdDate for duplicate items named %@ in %@", name,
                                    directoryPath));
        return std::nullopt;
      }
    }
    // Folders and files of one name: an empty folder is a leftover and
    // goes first, so that a file of the name is not hidden behind it.
    const bool mixed = std::any_of(entries.begin(), entries.end(), [](const Item& i) { return i.isDirectory(); }) &&
                       std::any_of(entries.begin(), entries.end(), [](const Item& i) { return !i.isDirectory(); });
    if (mixed) {
      std::vector<Item> kept;
      for (const Item& entry : entries) {
        bool removed = false;
        if (entry.isDirectory()) {
          if (!removeFolderIfEmpty(entry, joinedPath(directoryPath, name), tcd, &removed, error)) return std::nullopt;
        }
        if (!removed) kept.push_back(entry);
      }
      // At least one file is still in the list, because only folders can be removed above, so
      // entries.front() below stays valid.
      entries = std::move(kept);
    }
    // The oldest entry wins: creation times 300, 100 and 200 pick the second. The strict
    // comparison leaves the first listed in place on a tie. The pointer refers into entries, which
    // must not be changed from here until the merge is done.
    const Item* survivor = &entries.front();
    for (const Item& entry : entries) {
      if (entry.createdDate()->timeIntervalSince1970() < survivor->createdDate()->timeIntervalSince1970()) {
        survivor = &entry;
      }
    }
    // The first pass stored the first entry listed, which may be one that the merge is about to
    // delete.
    byName[name] = *survivor;
    if (!mergeDuplicates(entries, *survivor, directoryPath, tcd, error)) return std::nullopt;
    // Set for each duplicated name that was settled, also when a folder with content and a file
    // were both kept.
    if (duplicatesWereMerged) *duplicatesWereMerged = true;
  }
  return byName;
}

// Requires survivor to be an element of entries, with ids present on all of them. Work done before
// a failure is not undone; a later listing finds the remaining duplicates and carries on from
// there.
bool GoogleDrive::mergeDuplicates(const std::vector<Item>& entries, const Item& survivor,
                                  const std::string& directoryPath, TargetConnectionDelegate* tcd, Error* error) {
  const std::string path = joinedPath(directoryPath, survivor.name());
  for (const Item& entry : entries) {
    // The id is compared as well as the address, since deleting another Item with the same id
    // would delete the survivor itself.
    if (&entry == &survivor || entry.itemId() == survivor.itemId()) continue;
    if (entry.isDirectory() && survivor.isDirectory()) {
      // The move has to come first, because deleting a folder takes its children with it. If the
      // folder has gained a child since the move, the next call leaves it standing and still
      // reports success.
      if (!moveItemsInFolderId(*entry.itemId(), *survivor.itemId(), path, tcd, error)) return false;
      if (!removeFolderIfEmpty(entry, path, tcd, nullptr, error)) return false;
    } else if (!entry.isDirectory() && !survivor.isDirectory()) {
      VTLogInfo("deleting duplicate %@ %@", "file", path);
      if (!removeItemById(*entry.itemId(), tcd, error)) return false;
    } else {
      // A folder with content and a file of one name: both stay, since
      // neither duplicates the other's content.
      VTLogWarn("a folder and a file are both named %@; keeping both", path);
    }
  }
  return true;
}

// True means only that nothing failed; whether the folder is gone is told through removed, which
// is cleared first so that it holds a definite answer on each path.
bool GoogleDrive::removeFolderIfEmpty(const Item& folder, const std::string& path, TargetConnectionDelegate* tcd,
                                      bool* removed, Error* error) {
  if (removed) *removed = false;
  // Listed again just before the delete: Drive's delete is permanent and
  // takes everything inside, so children added meanwhile must keep it.
  GoogleDriveFolderLister lister(emailAddress_, refreshToken_, path, folder.itemId(), std::nullopt, tcd);
  std::optional<std::vector<Item>> children = lister.items(error);
  if (!children) return false;
  if (!children->empty()) {
    VTLogInfo("duplicate folder %@ (%@) is not empty; keeping it for a later merge", path, *folder.itemId());
    return true;
  }
  VTLogInfo("deleting duplicate %@ %@", "directory", path);
  if (!removeItemById(*folder.itemId(), tcd, error)) return false;
  if (removed) *removed = true;
  return true;
}

// Moves each child with a request of its own by changing its parent, so ids and contents stay as
// they are. After a failure the children already moved stay in the target, and a repeated call
// lists only those left behind. Moved children may share names with ones already there; that is
// settled when the target folder is itself listed.
bool GoogleDrive::moveItemsInFolderId(const std::string& folderId, const std::string& toFolderId,
                                      const std::string& path, TargetConnectionDelegate* tcd, Error* error) {
  GoogleDriveFolderLister lister(emailAddress_, refreshToken_, path, folderId, std::nullopt, tcd);
  std::optional<std::vector<Item>> children = lister.items(error);
  if (!children) return false;
  if (children->empty()) {
    VTLogDebug("no items in duplicate folder %@ (%@)", path, folderId);
    return true;
  }
  VTLogDebug("moving %ld items from duplicate folder to original folder %@", static_cast<long>(children->size()),
             path);
  for (const Item& child : *children) {
    // Old and new parent go into one request, so a child is not left without a folder in between.
    // The lister set parentId to the folder it listed: moving from A to B gives
    // "removeParents=A&addParents=B".
    const std::string query = "removeParents=" + PercentEscaping::escapeUnreserved(child.parentId().value_or("")) +
                              "&addParents=" + PercentEscaping::escapeUnreserved(toFolderId) +
                              "&uploadType=multipart";
    auto request =
        GoogleDriveRequest::create(emailAddress_, "PATCH", "/drive/v3/files/" + PercentEscaping::escapeUnreserved(
                                                                                     *child.itemId()),
                                   query, refreshToken_, nullptr, tcd, error);
    if (!request) return false;
    MultipartBody body(MultipartBody::newBoundary(), MultipartBody::LineEnd::kLF);
    // The empty object changes no metadata; the move is expressed by the query alone.
    body.addPart({"Content-Type: application/json; charset=UTF-8"}, std::string("{}"));
    request->setRequestHeader(multipartContentType(body.boundary()), "Content-Type");
    request->setRequestBody(body.finish());
    if (!request->data(error)) return false;
  }
  return true;
}

// Does not look for an existing folder first: Drive accepts repeated names, so calling this twice
// makes two folders. The returned Item is put together from the arguments and the new id, and its
// creation date comes from the local clock rather than from the service.
std::optional<Item> GoogleDrive::createDirectoryWithName(const std::string& name, const std::string& parentId,
                                                         TargetConnectionDelegate* tcd, Error* error) {
  auto request =
      GoogleDriveRequest::create(emailAddress_, "POST", "/drive/v3/files", std::nullopt, refreshToken_, nullptr, tcd,
                                 error);
  if (!request) return std::nullopt;
  // The parent is wrapped in an explicit array because Drive expects a list even for a single id.
  const nlohmann::json metadata = {
      {"name", name}, {"parents", nlohmann::json::array({parentId})}, {"mimeType", GoogleDriveFolderLister::kFolderMimeType}};
  request->setRequestHeader("application/json", "Content-Type");
  request->setRequestBody(ServiceJSON::bodyData(metadata));
  std::optional<Data> body = request->data(error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*body, error);
  if (!json) return std::nullopt;
  std::optional<std::string> id = ServiceJSON::string(*json, {"id"});
  // Without an id the caller could not address the new folder, so this counts as failure even
  // though the request succeeded.
  if (!id) {
    setError(error, Error(kDomain, -1, "id of inserted item can't be nil"));
    return std::nullopt;
  }
  Item item;
  item.setItemId(*id);
  item.setParentId(parentId);
  item.setName(name);
  item.setIsDirectory(true);
  item.setCreatedDate(Date::now());
  return item;
}

// Fetches the whole file or exactly the range asked for; a range answered with another number of
// bytes is an error, so callers need not check for short data.
std::optional<Data> GoogleDrive::contentsOfRange(const ByteRange& range, const std::string& itemId,
                                                 DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                                 Error* error) {
  auto request = GoogleDriveRequest::create(emailAddress_, "GET",
                                            "/drive/v3/files/" + PercentEscaping::escapeUnreserved(itemId),
                                            std::string("alt=media"), refreshToken_, dtd, tcd, error);
  if (!request) return std::nullopt;
  if (!range.isWholeFile()) {
    // An empty range cannot be written in a Range header, whose end is inclusive: location 0 and
    // length 0 would make the end wrap around. Location 100 and length 50 give "bytes=100-149".
    if (range.length == 0) return Data();
    request->setRequestHeader(
        "bytes=" + std::to_string(range.location) + "-" + std::to_string(range.location + range.length - 1), "Range");
  }
  std::optional<Data> data = request->data(error);
  if (!data) return std::nullopt;
  // Catches a range reaching past the end of the file, which yields fewer bytes, and an answer
  // that ignored the header and sent the whole file.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error, Error::make(kDomain, -1, "requested bytes at %ld length %ld but got %ld bytes",
                                static_cast<long>(range.location), static_cast<long>(range.length),
                                static_cast<long>(data->size())));
    return std::nullopt;
  }
  return data;
}

// An existing item with an id is updated in place by PATCH and keeps that id; otherwise POST makes
// a new file, even if the folder already has one of that name. Metadata and contents travel in one
// request, so the body holds a full copy of the data in memory.
std::optional<Item> GoogleDrive::createFileWithData(const Data& data, const std::string& name, const Item& folderItem,
                                                    const Item* existingItem, const std::string& itemPath,
                                                    DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                                    Error* error) {
  VTLogDetail("putting file %@", itemPath);
  const bool replaces = existingItem && existingItem->itemId();
  const std::string path = replaces ? "/upload/drive/v3/files/" + PercentEscaping::escapeUnreserved(*existingItem->itemId())
                                    : std::string("/upload/drive/v3/files");
  auto request = GoogleDriveRequest::create(emailAddress_, replaces ? "PATCH" : "POST", path,
                                            std::string("uploadType=multipart"), refreshToken_, dtd, tcd, error);
  if (!request) return std::nullopt;
  nlohmann::json metadata = {{"name", name}, {"mimeType", "binary/octet-stream"}};
  // Sent for new files only: Drive v3 does not accept parents in the metadata of an update.
  if (!replaces) metadata["parents"] = nlohmann::json::array({folderItem.itemId().value_or("")});
  MultipartBody body(MultipartBody::newBoundary(), MultipartBody::LineEnd::kLF);
  const Data metadataBytes = ServiceJSON::bodyData(metadata);
  // The order is fixed by Drive's multipart upload: metadata first, then the contents.
  body.addPart({"Content-Type: application/json; charset=UTF-8"}, metadataBytes);
  body.addPart({"Content-Type: binary/octet-stream"}, data);
  request->setRequestHeader(multipartContentType(body.boundary()), "Content-Type");
  request->setRequestBody(body.finish());
  std::optional<Data> answer = request->data(error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  std::optional<std::string> id = ServiceJSON::string(*json, {"id"});
  if (!id) {
    setError(error, Error(kDomain, -1, "id of inserted item can't be nil"));
    return std::nullopt;
  }
  Item item;
  item.setItemId(*id);
  item.setParentId(folderItem.itemId());
  item.setName(name);
  item.setIsDirectory(false);
  // Size and modification time describe what was sent and when by the local clock, not values read
  // from the answer.
  item.setFileSize(data.size());
  item.setFileLastModified(Date::now());
  // Set only when the answer carries a checksum. The "md5:" prefix is the same one the folder
  // lister writes, so both can be compared as text.
  if (std::optional<std::string> md5 = ServiceJSON::string(*json, {"md5Checksum"})) item.setChecksum("md5:" + *md5);
  return item;
}

// Treating a missing entry as success makes a repeated delete harmless, for example after an
// earlier one whose answer was lost.
bool GoogleDrive::removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error) {
  auto request = GoogleDriveRequest::create(emailAddress_, "DELETE",
                                            "/drive/v3/files/" + PercentEscaping::escapeUnreserved(itemId),
                                            std::nullopt, refreshToken_, nullptr, tcd, error);
  if (!request) return false;
  // Errors are caught locally first, so that a missing entry leaves the caller's error untouched.
  Error e;
  if (request->data(&e)) return true;
  // The domain is checked too, since the same number may mean something else in another one.
  if (e.domain() == kDomain && e.code() == kErrorNotFound) return true;
  setError(error, std::move(e));
  return false;
}

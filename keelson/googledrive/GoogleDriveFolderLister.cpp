/*
 * Lists one Drive folder completely by asking for page after page and turning each file record
 * into an Item. The two halves share state: nextPage leaves the continuation token and the raw
 * entry count in members, and items reads them to decide whether to go on. Entries are joined by
 * id across pages, and a check on each continuation can end a listing with an error. A failure on
 * a later page discards the earlier ones, so a caller does not take a partial listing for a full
 * one.
 */
#include "keelson/googledrive/GoogleDriveFolderLister.h"

#include <unordered_map>

#include "keelson/googledrive/GoogleDriveErrorResult.h"
#include "keelson/googledrive/GoogleDriveRequest.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/Log.h"

namespace {
constexpr const char* kDomain = GoogleDriveErrorResult::kErrorDomain;
}

GoogleDriveFolderLister::GoogleDriveFolderLister(std::string emailAddress, std::string refreshToken,
                                                 std::string directoryPath, std::optional<std::string> folderId,
                                                 std::optional<std::string> fileNamePrefix,
                                                 TargetConnectionDelegate* targetConnectionDelegate)
    : emailAddress_(std::move(emailAddress)),
      refreshToken_(std::move(refreshToken)),
      directoryPath_(std::move(directoryPath)),
      folderId_(std::move(folderId)),
      fileNamePrefix_(std::move(fileNamePrefix)),
      targetConnectionDelegate_(targetConnectionDelegate),
      rfc3339Formatter_("yyyy-MM-dd'T'HH:mm:ss.SSSZ", "en_US", "GMT",
                        FixedPatternDateFormatter::MissingLocale::kWarning) {}

// Keeps a value inside its quotes in the search expression: "it's" becomes "it\'s". Backslashes
// are doubled because one at the end would otherwise escape the closing quote. Percent escaping
// follows later, over the whole expression.
std::string GoogleDriveFolderLister::escapedSearchValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::vector<Item>> GoogleDriveFolderLister::nextPage(Error* error) {
  // The constructor accepts a missing id, for instance from an Item without one; it is refused
  // here before a request is made.
  if (!folderId_) {
    setError(error, Error(kDomain, -1, "folderId is nil!"));
    return std::nullopt;
  }
  std::string search = "trashed = false and '" + escapedSearchValue(*folderId_) + "' in parents";
  if (fileNamePrefix_) search += " and name contains '" + escapedSearchValue(*fileNamePrefix_) + "'";
  std::string query = "pageSize=1000";
  // Drive keeps application data in a space of its own, which a search does not cover unless it is
  // named.
  if (directoryPath_.rfind("/appDataFolder", 0) == 0) query += "&spaces=appDataFolder";
  query += "&q=" + PercentEscaping::escapeUnreserved(search);
  if (pageToken_) query += "&pageToken=" + PercentEscaping::escapeUnreserved(*pageToken_);
  query += std::string("&fields=") + PercentEscaping::escapeUnreserved(kFields);

  std::unique_ptr<GoogleDriveRequest> request = GoogleDriveRequest::create(
      emailAddress_, "GET", "/drive/v3/files", query, refreshToken_, nullptr, targetConnectionDelegate_, error);
  if (!request) return std::nullopt;
  std::optional<Data> body = request->data(error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*body, error);
  if (!json) return std::nullopt;

  pageToken_ = ServiceJSON::string(*json, {"nextPageToken"});
  // An empty token counts as the end of the listing, or items would keep asking for another page.
  if (pageToken_ && pageToken_->empty()) pageToken_.reset();
  std::vector<Item> items;
  const nlohmann::json* files = ServiceJSON::member(*json, {"files"});
  // Counts the records as sent, before unusable ones are skipped, so it can exceed the number of
  // Items returned.
  pageEntryCount_ = files && files->is_array() ? files->size() : 0;
  if (!files || !files->is_array()) return items;
  for (const nlohmann::json& file : *files) {
    if (!file.is_object()) continue;
    Item item;
    item.setItemId(ServiceJSON::string(file, {"id"}));
    item.setParentId(*folderId_);
    item.setName(ServiceJSON::string(file, {"name"}).value_or(""));
    item.setIsDirectory(ServiceJSON::string(file, {"mimeType"}) == kFolderMimeType);
    std::optional<int64_t> size = ServiceJSON::integer(file, {"size"});
    // Folders carry no size; a missing or negative one becomes 0 instead of wrapping around in the
    // cast.
    item.setFileSize(size && *size > 0 ? static_cast<uint64_t>(*size) : 0);
    if (std::optional<std::string> modified = ServiceJSON::string(file, {"modifiedTime"})) {
      std::optional<Date> date = rfc3339Formatter_.dateFromString(*modified);
      if (!date) VTLogWarn("failed to parse modifiedDate '%@' of Google Drive item", *modified);
      // A time that does not parse is stored as no date and the entry is kept. For creation times
      // this matters later: merging duplicates refuses entries without one.
      item.setFileLastModified(date);
    }
    if (std::optional<std::string> created = ServiceJSON::string(file, {"createdTime"})) {
      std::optional<Date> date = rfc3339Formatter_.dateFromString(*created);
      if (!date) VTLogWarn("failed to parse createdDate '%@' of Google Drive item", *created);
      item.setCreatedDate(date);
    }
    if (!item.isDirectory()) {
      if (std::optional<std::string> md5 = ServiceJSON::string(file, {"md5Checksum"})) item.setChecksum("md5:" + *md5);
    }
    // An entry without an id or a usable name cannot be addressed.
    if (!item.itemId() || item.name().empty()) {
      VTLogWarn("skipping Google Drive entry without id or name in %@", directoryPath_);
      continue;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Each call starts afresh with a cleared token and a new continuation check, so one lister can be
// used again.
std::optional<std::vector<Item>> GoogleDriveFolderLister::items(Error* error) {
  std::vector<Item> all;
  // Drive allows several entries of one name in a folder: an entry is
  // known by its id, and one listed again takes the place it first had.
  std::unordered_map<std::string, size_t> placeById;
  pageToken_.reset();
  continuationCheck_.emplace(kDomain,
                             "Google Drive listing of folder " + folderId_.value_or("") + " (" + directoryPath_ + ")",
                             dynamic_cast<ListingProgressListener*>(targetConnectionDelegate_));
  do {
    std::optional<std::vector<Item>> page = nextPage(error);
    if (!page) return std::nullopt;
    size_t newEntries = 0;
    for (Item& item : *page) {
      // If id "x" was stored at place 3 and turns up again, all[3] takes the newer record, the
      // list does not grow and newEntries is not raised.
      auto [place, added] = placeById.try_emplace(*item.itemId(), all.size());
      if (added) {
        ++newEntries;
        all.push_back(std::move(item));
      } else {
        all[place->second] = std::move(item);
      }
    }
    // Asked only when another page is to follow; a last page needs no check.
    if (pageToken_ && !continuationCheck_->acceptPage(*pageToken_, pageEntryCount_, newEntries, error)) {
      pageToken_.reset();
      return std::nullopt;
    }
  } while (pageToken_);
  // The application data folder does not appear among root's children, so an entry is made up for
  // it at the end. Listing it under the path "/appDataFolder" then selects the matching space in
  // nextPage.
  if (folderId_ == "root") {
    Item appData;
    appData.setItemId("appDataFolder");
    appData.setParentId("root");
    appData.setName("appDataFolder");
    appData.setIsDirectory(true);
    all.push_back(std::move(appData));
  }
  return all;
}

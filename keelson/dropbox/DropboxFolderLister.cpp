/*
 * Collects the direct children of one folder by asking for pages until the service promises no
 * more. cursor_ drives the loop: nextPage() sends the first request when it is empty and a
 * continuation otherwise, then sets or clears it from the answer. itemsByName() merges the pages
 * by name and has continuationCheck_ judge each page that promises another. Apart from a folder
 * missing at the first request, a failure discards the whole listing, since a partial one would
 * pass for the complete folder.
 */
#include "keelson/dropbox/DropboxFolderLister.h"

#include "keelson/dropbox/DropboxErrorDomain.h"
#include "keelson/dropbox/DropboxRequest.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/Log.h"

// The text given to continuationCheck_ is built from folderPath_, so folderPath_ must be declared
// before it in the class. A delegate that is null or not also a ListingProgressListener gives the
// check a null listener.
DropboxFolderLister::DropboxFolderLister(std::string accessToken, const std::string& folderPath,
                                         TargetConnectionDelegate* targetConnectionDelegate, DropboxSettings settings)
    : accessToken_(std::move(accessToken)),
      folderPath_(folderPath == "/" ? "" : folderPath),
      targetConnectionDelegate_(targetConnectionDelegate),
      settings_(std::move(settings)),
      dateFormatter_("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'", "en_US_POSIX", "UTC"),
      continuationCheck_(kDropboxErrorDomain, "Dropbox listing of " + (folderPath_.empty() ? "/" : folderPath_),
                         dynamic_cast<ListingProgressListener*>(targetConnectionDelegate)) {}

std::optional<ItemsByName> DropboxFolderLister::itemsByName(Error* error) {
  ItemsByName items;
  do {
    VTLogDebugObj(this, "getting page of Dropbox folder contents of %@: %ld items so far", folderPath_,
                  static_cast<long>(items.size()));
    std::optional<std::vector<Item>> page = nextPage(error);
    if (!page) return std::nullopt;
    size_t newNames = 0;
    for (Item& item : *page) {
      std::string name = item.name();
      // A name already held is not counted as new, but its item is replaced by the later one: with
      // "a" held, a page of "a" and "b" adds 1 to newNames.
      auto [it, added] = items.try_emplace(name);
      newNames += added;
      it->second = std::move(item);
    }
    // Needed only while another page is promised; the last page leaves no cursor and ends the
    // loop. pageEntryCount_ was set by the nextPage() call just made, so both counts describe the
    // same page.
    if (cursor_ && !continuationCheck_.acceptPage(*cursor_, pageEntryCount_, newNames, error)) {
      cursor_.reset();
      return std::nullopt;
    }
  } while (cursor_);
  return items;
}

std::optional<std::vector<Item>> DropboxFolderLister::nextPage(Error* error) {
  const uint64_t page = pageCounter_++;
  // Remembered now because cursor_ is cleared before the not-found case below asks which kind of
  // request was sent.
  const bool continuation = cursor_.has_value();
  nlohmann::json body;
  std::string path;
  if (continuation) {
    path = "/2/files/list_folder/continue";
    // The cursor stands for the folder and options of the first request, so they are not sent
    // again.
    body = {{"cursor", *cursor_}};
  } else {
    path = "/2/files/list_folder";
    body = {{"path", folderPath_},
            {"recursive", false},
            {"include_media_info", false},
            {"include_deleted", false},
            {"include_has_explicit_shared_members", false}};
  }
  std::unique_ptr<DropboxRequest> request =
      DropboxRequest::create("POST", settings_.apiRootURL + path, accessToken_, nullptr, settings_, error);
  if (!request) return std::nullopt;
  request->setRequestHeader("application/json", "Content-Type");
  request->setRequestBody(ServiceJSON::bodyData(body));
  Error requestError;
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(targetConnectionDelegate_, &requestError);
  if (!data) {
    if (requestError.domain() == kDropboxErrorDomain && requestError.code() == kErrorNotFound) {
      cursor_.reset();
      // Not found at the first request means an absent folder, listed as empty. On a continuation,
      // entries were already promised, so the same answer is an error; its code is -1 so that it
      // cannot be taken for an absent folder, and the service's error is kept beneath it.
      if (!continuation) return std::vector<Item>();
      Error e(kDropboxErrorDomain, -1,
              stringWithFormat("listing of %@ failed at page %ld: %@", folderPath_.empty() ? "/" : folderPath_,
                               static_cast<long>(page), requestError.description()));
      e.setEntry("NSUnderlyingError", std::make_shared<const Error>(requestError));
      setError(error, std::move(e));
      return std::nullopt;
    }
    setError(error, std::move(requestError));
    return std::nullopt;
  }
  std::optional<nlohmann::json> json = ServiceJSON::parse(*data, error);
  if (!json) return std::nullopt;
  // The old cursor is used up. Unless has_more is true it stays empty, and a missing has_more
  // counts as the last page.
  cursor_.reset();
  if (ServiceJSON::boolean(*json, {"has_more"}) == std::optional<bool>(true)) {
    cursor_ = ServiceJSON::string(*json, {"cursor"});
    // Without a cursor the rest of the folder cannot be asked for: ending
    // here would report part of the folder as all of it.
    if (!cursor_) {
      setError(error, Error::make(kDropboxErrorDomain, -1, "listing of %@ claims more entries at page %ld but gives no cursor",
                                  folderPath_.empty() ? "/" : folderPath_, static_cast<long>(page)));
      return std::nullopt;
    }
  }
  std::vector<Item> items;
  const nlohmann::json* entries = ServiceJSON::member(*json, {"entries"});
  // Counts raw entries, including those that itemWithEntry() skips.
  pageEntryCount_ = entries && entries->is_array() ? entries->size() : 0;
  if (entries && entries->is_array()) {
    for (const nlohmann::json& entry : *entries) {
      Error entryError;
      std::optional<Item> item = itemWithEntry(entry, &entryError);
      if (item) {
        items.push_back(std::move(*item));
      } else if (!entryError.isEmpty()) {
        cursor_.reset();
        setError(error, std::move(entryError));
        return std::nullopt;
      }
    }
  }
  return items;
}

// An empty result has two meanings, told apart by the error: left empty, the entry is skipped;
// set, nextPage() gives up the listing.
std::optional<Item> DropboxFolderLister::itemWithEntry(const nlohmann::json& entry, Error* error) const {
  std::optional<std::string> pathDisplay = ServiceJSON::string(entry, {"path_display"});
  std::string name;
  if (pathDisplay) {
    const std::string trimmed = pathDisplay->size() > 1 && pathDisplay->back() == '/'
                                    ? pathDisplay->substr(0, pathDisplay->size() - 1)
                                    : *pathDisplay;
    // "/Docs/a.txt" gives "a.txt", and "/Docs/" is first trimmed to "/Docs" and gives "Docs".
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name; "/" alone gives an
    // empty name and is skipped.
    name = trimmed.substr(trimmed.find_last_of('/') + 1);
  }
  if (name.empty()) {
    VTLogWarn("skipping Dropbox entry without a path_display in %@", folderPath_);
    return std::nullopt;
  }
  Item item;
  item.setName(name);
  const bool isFolder = ServiceJSON::string(entry, {".tag"}) == std::optional<std::string>("folder");
  item.setIsDirectory(isFolder);
  std::optional<int64_t> size = ServiceJSON::integer(entry, {"size"});
  // A missing or negative size becomes 0 instead of wrapping to a huge unsigned number.
  item.setFileSize(size && *size > 0 ? static_cast<uint64_t>(*size) : 0);
  if (isFolder) return item;
  // A file without a date is accepted and has none set, but a date that cannot be parsed is an
  // error.
  if (std::optional<std::string> modified = ServiceJSON::string(entry, {"client_modified"})) {
    std::optional<Date> date = dateFormatter_.dateFromString(*modified);
    if (!date) {
      setError(error, Error(kDropboxErrorDomain, -1,
                            stringWithFormat("failed to parse client_modified Dropbox return value: %@", *modified)));
      return std::nullopt;
    }
    item.setFileLastModified(date);
  }
  if (std::optional<std::string> hash = ServiceJSON::string(entry, {"content_hash"})) {
    item.setChecksum("dropbox:" + *hash);
  }
  return item;
}

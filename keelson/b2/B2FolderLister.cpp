/*
 * Lists one folder level of a bucket page by page. Each page request sends the folder as a prefix,
 * turns the answer into items and then stores nextFileName_, which the following request sends as
 * its start. An empty nextFileName_ makes a request start at the beginning, and after a page it
 * means there are no more. The position and the continuation check are members changed without a
 * lock, so one lister serves one listing at a time.
 */
#include "keelson/b2/B2FolderLister.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

bool isSHA1Hex(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Error listingError(const std::string& text) { return Error(B2::errorDomain(), -1, text); }

}  // namespace

// Takes the last path component as the item's name: docs/2020/ becomes a folder named 2020,
// docs/a.txt a file named a.txt. A name such as docs// ends up empty, which is no error here; the
// page loop skips it.
std::optional<Item> B2FolderLister::itemForFileEntry(const nlohmann::json& entry, Error* error) {
  std::optional<std::string> fileName = B2JSON::string(entry, "fileName");
  if (!fileName || fileName->empty()) {
    setError(error, listingError("b2_list_file_names answer has an entry without a fileName"));
    return std::nullopt;
  }
  Item item;
  std::string name = *fileName;
  const bool isFolder = name.back() == '/';
  if (isFolder) name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  item.setName(name);
  item.setIsDirectory(isFolder);
  item.setItemId(B2JSON::string(entry, "fileId"));
  // Folders return before the length check, so they need no contentLength.
  if (isFolder) return item;
  std::optional<uint64_t> length = B2JSON::uint64(entry, "contentLength");
  if (!length) {
    setError(error, listingError(stringWithFormat("b2_list_file_names answer has no contentLength for %@", *fileName)));
    return std::nullopt;
  }
  item.setFileSize(*length);
  if (std::optional<uint64_t> ms = B2JSON::uint64(entry, "uploadTimestamp")) {
    // The integer division drops the milliseconds: 1700000000999 becomes 1700000000.
    item.setFileLastModified(Date(static_cast<double>(*ms / 1000)));
  }
  // A contentSha1 that is not 40 hex digits leaves the item without a checksum rather than failing
  // the listing.
  if (std::optional<std::string> sha1 = B2JSON::string(entry, "contentSha1"); sha1 && isSHA1Hex(*sha1)) {
    item.setChecksum("sha1:" + *sha1);
  }
  return item;
}

std::optional<std::vector<Item>> B2FolderLister::nextPageOnceWithB2Config(const B2Config& config, Error* error) {
  if (directoryPath_.empty() || directoryPath_[0] != '/') {
    setError(error, listingError("invalid directory -- must start with '/'"));
    return std::nullopt;
  }
  nlohmann::json request{{"bucketId", bucketId_}};
  // The path /docs is sent as docs/, whose trailing slash keeps out siblings such as docs2; the
  // root sends no prefix at all.
  if (directoryPath_ != "/") request["prefix"] = stringByAppendingTrailingSlash(directoryPath_.substr(1));
  request["delimiter"] = "/";
  if (nextFileName_) request["startFileName"] = *nextFileName_;
  request["maxFileCount"] = kMaxFileCount;
  std::optional<Data> requestBody = B2JSON::write(request, error);
  if (!requestBody) return std::nullopt;
  std::optional<Data> body = B2Exchange::perform(
      config.apiUrlString() + "/b2api/v1/b2_list_file_names", "POST", config.authorizationToken(),
      {{"Content-Length", stringWithFormat("%lu", requestBody->size())}}, &*requestBody, nullptr, false, error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = B2JSON::parseObject(*body, "b2_list_file_names answer", error);
  if (!json) return std::nullopt;
  const nlohmann::json* files = B2JSON::array(*json, "files");
  if (!files) {
    setError(error, listingError("b2_list_file_names answer has no files array"));
    return std::nullopt;
  }
  std::vector<Item> page;
  page.reserve(files->size());
  for (const nlohmann::json& entry : *files) {
    std::optional<Item> item = itemForFileEntry(entry, error);
    if (!item) return std::nullopt;
    if (item->name().empty()) {
      VTLogDebug("skipping b2 entry without a name: %@", B2JSON::string(entry, "fileName"));
      continue;
    }
    page.push_back(std::move(*item));
  }
  // Both are set only after the whole page has been read, so a failed attempt leaves the position
  // alone and the next one asks for the same page. The count includes skipped entries: 100 files
  // with 2 skipped give 98 items but a count of 100.
  nextFileName_ = B2JSON::string(*json, "nextFileName");
  pageEntryCount_ = files->size();
  return page;
}

std::optional<std::vector<Item>> B2FolderLister::nextPageWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::vector<Item>> result;
  B2RequestLoop::run(
      account_, delegate, "b2 list-file-names API call failed: %@",
      [&](const B2Config& config, Error* e) {
        result = nextPageOnceWithB2Config(config, e);
        return result.has_value();
      },
      {}, error);
  // Checked once the exchange is over, outside the request loop: the
  // progress listener may wait for the parent's answer.
  if (result && nextFileName_) {
    // Made here for callers that fetch pages one by one; the full listing makes its own before its
    // loop. The cast gives null for a delegate that is no progress listener.
    if (!continuationCheck_) {
      continuationCheck_.emplace(B2::errorDomain(), "b2 listing of " + directoryPath_,
                                 dynamic_cast<ListingProgressListener*>(delegate));
    }
    if (!continuationCheck_->acceptOrderedPage(*nextFileName_, pageEntryCount_, error)) {
      nextFileName_.reset();
      return std::nullopt;
    }
  }
  return result;
}

std::optional<ItemsByName> B2FolderLister::itemsByNameWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                                    Error* error) {
  VTLogDebug("b2 list-folder-contents");
  ItemsByName items;
  // A lister used before starts over here; otherwise it could begin at an old position, with a
  // check that has already seen other pages.
  nextFileName_.reset();
  continuationCheck_.emplace(B2::errorDomain(), "b2 listing of " + directoryPath_,
                             dynamic_cast<ListingProgressListener*>(delegate));
  for (int page = 1;; ++page) {
    VTLogDebug("getting page %d of B2 folder contents of %@: %ld items so far", page, directoryPath_,
               static_cast<long>(items.size()));
    std::optional<std::vector<Item>> entries = nextPageWithTargetConnectionDelegate(delegate, error);
    if (!entries) return std::nullopt;
    // A name that comes again, on this page or a later one, replaces the earlier item.
    for (Item& item : *entries) items.insert_or_assign(item.name(), std::move(item));
    if (!nextFileName_) break;
  }
  VTLogDebug("b2 total items in %@: %ld", directoryPath_, static_cast<long>(items.size()));
  return items;
}

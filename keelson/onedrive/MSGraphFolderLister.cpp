/*
 * Reads a folder's children page by page and merges them into one map by name. requestURL_ is the
 * cursor: setFirstPageURL fills it, nextPage takes it and puts back a checked next link, and
 * itemsByName loops until it is empty. Each page goes through its own MSGraphRequest, which brings
 * the token handling and retries. A failed page discards what was gathered before it.
 */
#include "keelson/onedrive/MSGraphFolderLister.h"

#include "keelson/onedrive/MSGraphErrorDomain.h"
#include "keelson/onedrive/MSGraphRequest.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/Log.h"

namespace {

Error graphError(int64_t code, const std::string& description) { return Error(kMSGraphErrorDomain, code, description); }

}  // namespace

// continuationCheck_ reads the member folderPath_, not the parameter, which has been moved from by
// then. The dynamic_cast gives null when the delegate is null or does not listen to progress.
MSGraphFolderLister::MSGraphFolderLister(std::string refreshToken, bool isSharePoint, std::string folderPath,
                                         TargetConnectionDelegate* targetConnectionDelegate,
                                         MSGraphDelegate* msGraphDelegate, MSGraphSettings settings)
    : refreshToken_(std::move(refreshToken)),
      isSharePoint_(isSharePoint),
      folderPath_(std::move(folderPath)),
      targetConnectionDelegate_(targetConnectionDelegate),
      msGraphDelegate_(msGraphDelegate),
      settings_(std::move(settings)),
      dateFormatter_("yyyy-MM-dd'T'HH:mm:ssZ", "en_US_POSIX", "UTC"),
      dateFormatterWithMilliseconds_("yyyy-MM-dd'T'HH:mm:ss.SSSZ", "en_US_POSIX", "UTC"),
      continuationCheck_(kMSGraphErrorDomain, "Microsoft Graph listing of " + folderPath_,
                         dynamic_cast<ListingProgressListener*>(targetConnectionDelegate)) {}

// For "/Docs/a b" on OneDrive the path is "/me/drive/root:/Docs/a b:/children", sent as
// "/me/drive/root%3A/Docs/a%20b%3A/children?top=1000". The query is added after escaping, which
// would otherwise turn its "?" and "=" into %XX.
bool MSGraphFolderLister::setFirstPageURL(Error* error) {
  const std::string prefix = isSharePoint_ ? "" : "/me";
  const std::string path =
      folderPath_ == "/" ? prefix + "/drive/root/children" : prefix + "/drive/root:" + folderPath_ + ":/children";
  const std::string text = settings_.graphBaseURL() + MSGraphRequest::escapedPath(path) + "?top=1000";
  requestURL_ = URL::create(text);
  if (!requestURL_ || requestURL_->host().empty()) {
    requestURL_.reset();
    setError(error, graphError(-1, stringWithFormat("invalid request URL: %@", text)));
    return false;
  }
  return true;
}

std::optional<ItemsByName> MSGraphFolderLister::itemsByName(Error* error) {
  if (!setFirstPageURL(error)) return std::nullopt;
  ItemsByName items;
  while (requestURL_) {
    std::optional<std::vector<Item>> page = nextPage(error);
    if (!page) return std::nullopt;
    // Counts names not seen on any earlier page or earlier in this one: after a page with a and b,
    // a page with b and c adds 1.
    size_t newNames = 0;
    for (Item& item : *page) {
      // The name is copied out first because the item is moved into the map below.
      std::string name = item.name();
      auto [it, added] = items.try_emplace(name);
      newNames += added;
      it->second = std::move(item);
    }
    // Runs only when another page is to follow, so a last page that merely repeats names still
    // completes the listing.
    if (requestURL_ &&
        !continuationCheck_.acceptPage(requestURL_->absoluteString(), pageEntryCount_, newNames, error)) {
      requestURL_.reset();
      return std::nullopt;
    }
  }
  return items;
}

// "p?a=1&access_token=x&b=2" becomes "p?a=1&b=2", and "p?access_token=x" becomes "p" without its
// question mark. The match includes the "=", so a parameter such as "access_token_kind=1" stays.
std::string MSGraphFolderLister::linkWithoutAccessToken(const std::string& link) {
  const size_t question = link.find('?');
  if (question == std::string::npos) return link;
  std::string kept;
  size_t start = question + 1;
  // The bound includes link.size() so that an empty last parameter is visited too; after the last
  // one, start is size + 1 and the loop ends.
  while (start <= link.size()) {
    size_t amp = link.find('&', start);
    if (amp == std::string::npos) amp = link.size();
    const std::string parameter = link.substr(start, amp - start);
    if (parameter.rfind("access_token=", 0) != 0) kept += (kept.empty() ? "" : "&") + parameter;
    start = amp + 1;
  }
  return link.substr(0, question) + (kept.empty() ? "" : "?" + kept);
}

// Fetches the page at requestURL_ and moves the cursor on. An empty vector can also mean a page
// whose entries were all skipped, so callers must test requestURL(), not the vector, to see
// whether the listing is done.
std::optional<std::vector<Item>> MSGraphFolderLister::nextPage(Error* error) {
  // Numbered from 0; the number decides below whether "not found" means an empty folder or a
  // failed listing.
  const uint64_t page = pageCounter_++;
  VTLogDebugObj(this, "getting page %ld of children of MSGraph folder %@", static_cast<long>(page), folderPath_);
  if (!requestURL_) return std::vector<Item>();
  if (!msGraphDelegate_) {
    requestURL_.reset();
    setError(error, graphError(-1, "delegate may not be nil"));
    return std::nullopt;
  }
  URL url = *requestURL_;
  // Cleared before the request, so that every failure below leaves no page to go on with. Only a
  // next link that passes all the checks sets it again.
  requestURL_.reset();
  MSGraphRequest request("GET", url, refreshToken_, false, msGraphDelegate_, nullptr, settings_);
  // Kept apart from the caller's error, because a "not found" on the first page is a success and
  // must not be reported.
  Error requestError;
  std::optional<Data> data = request.dataWithTargetConnectionDelegate(targetConnectionDelegate_, &requestError);
  if (!data) {
    if (requestError.domain() == kMSGraphErrorDomain && requestError.code() == kErrorNotFound) {
      if (page == 0) return std::vector<Item>();
      Error e = graphError(-1, stringWithFormat("listing of %@ failed at page %ld: %@", folderPath_,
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

  // A missing or empty link marks the last page: requestURL_ stays empty and the loop in
  // itemsByName ends.
  std::optional<std::string> nextLink = ServiceJSON::string(*json, {"@odata.nextLink"});
  if (nextLink && !nextLink->empty()) {
    const std::string link = linkWithoutAccessToken(*nextLink);
    VTLogDebugObj(this, "odata.nextLink: %@", link);
    std::optional<URL> next = URL::create(link);
    if (!next || next->host().empty()) {
      VTLogError("invalid URL in odata.nextLink: %@", link);
      setError(error, graphError(-1, "invalid URL in odata.nextLink"));
      return std::nullopt;
    }
    // The parsed address must match the link character for character. If parsing rewrote an escape
    // in it, the request would ask for something other than the page the service named.
    if (next->absoluteString() != link) {
      setError(error, graphError(-1, "URL parsing problem"));
      return std::nullopt;
    }
    std::optional<URL> base = URL::create(settings_.graphBaseURL());
    if (!base || next->scheme() != base->scheme() || next->host() != base->host() || next->port() != base->port()) {
      VTLogError("odata.nextLink leads away from %@: %@", settings_.graphBaseURL(), link);
      setError(error, graphError(-1, stringWithFormat("odata.nextLink leads to another host: %@", next->host())));
      return std::nullopt;
    }
    requestURL_ = *next;
  }

  std::vector<Item> items;
  const nlohmann::json* values = ServiceJSON::member(*json, {"value"});
  // Taken before entries are filtered: three entries, one without a name, give a count of 3 but
  // two items. The continuation check can thus tell a page of skipped entries from an empty one.
  pageEntryCount_ = values && values->is_array() ? values->size() : 0;
  if (values && values->is_array()) {
    for (const nlohmann::json& value : *values) {
      if (std::optional<Item> item = itemWithGraphItem(value)) items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<Item> MSGraphFolderLister::itemWithGraphItem(const nlohmann::json& graphItem) const {
  std::optional<std::string> name = ServiceJSON::string(graphItem, {"name"});
  if (!name || name->empty()) {
    VTLogWarn("skipping MSGraph item without a name in %@", folderPath_);
    return std::nullopt;
  }
  Item item;
  item.setName(*name);
  const bool isFolder = ServiceJSON::member(graphItem, {"folder"}) != nullptr;
  item.setIsDirectory(isFolder);
  // Folders end here, with no size, date or checksum set.
  if (isFolder) return item;
  const nlohmann::json* size = ServiceJSON::member(graphItem, {"size"});
  // The unsigned read comes first since a size above the int64_t range fits only there. A negative
  // size passes neither branch and leaves the item's size unset.
  if (size && size->is_number_unsigned()) {
    item.setFileSize(size->get<uint64_t>());
  } else if (std::optional<int64_t> s = ServiceJSON::integer(graphItem, {"size"}); s && *s > 0) {
    item.setFileSize(static_cast<uint64_t>(*s));
  }
  if (std::optional<std::string> modified = ServiceJSON::string(graphItem, {"lastModifiedDateTime"})) {
    // Times come with or without a fraction: one ending in "05Z" fits the first pattern, one
    // ending in "05.123Z" needs the second. If neither fits, the date is set to none and the item
    // is kept.
    std::optional<Date> date = dateFormatter_.dateFromString(*modified);
    if (!date) date = dateFormatterWithMilliseconds_.dateFromString(*modified);
    item.setFileLastModified(date);
  }
  // The prefix names the algorithm, so values from different hashes do not compare equal.
  if (std::optional<std::string> sha1 = ServiceJSON::string(graphItem, {"file", "hashes", "sha1Hash"})) {
    item.setChecksum("sha1:" + *sha1);
  } else if (std::optional<std::string> qx = ServiceJSON::string(graphItem, {"file", "hashes", "quickXorHash"})) {
    item.setChecksum("quickXorHash:" + *qx);
  }
  return item;
}

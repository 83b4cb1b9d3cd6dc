/*
 * Lists a folder in passes and returns a result only when a whole pass adds up. itemsByName runs
 * the passes and decides on restarts; each pass fetches pages until no continuation token is left,
 * merging them by name. The token and the expected total live in members that every fetched page
 * overwrites, so they must be cleared before a new pass. Turning JSON into pages and items is left
 * to static functions that share no state.
 */
#include "keelson/amazondrive/AmazonDriveFolderLister.h"

#include <cstdlib>
#include <functional>
#include <unordered_set>

#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/amazondrive/AmazonDriveRequest.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/Log.h"

namespace {

Error listerError(int64_t code, const std::string& description) {
  return Error(kAmazonDriveErrorDomain, code, description);
}

// "contentProperties"."size": a number, or a text of decimal digits.
uint64_t sizeOf(const nlohmann::json* size) {
  if (!size) return 0;
  if (size->is_number_unsigned()) return size->get<uint64_t>();
  if (size->is_string()) {
    const std::string& text = size->get_ref<const std::string&>();
    // The largest 64-bit value, 18446744073709551615, has 20 digits; a larger 20-digit text
    // saturates to it in strtoull. The digit test also keeps out signs and spaces, which strtoull
    // would accept: "-1" gives 0 here.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

AmazonDriveFolderLister::AmazonDriveFolderLister(std::string refreshToken, URL metadataURL, std::string folderPath,
                                                 std::optional<std::string> folderId,
                                                 AmazonDriveDelegate* amazonDriveDelegate,
                                                 TargetConnectionDelegate* targetConnectionDelegate,
                                                 AmazonDriveSettings settings)
    : refreshToken_(std::move(refreshToken)),
      metadataURL_(std::move(metadataURL)),
      folderPath_(std::move(folderPath)),
      folderId_(std::move(folderId)),
      amazonDriveDelegate_(amazonDriveDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      settings_(std::move(settings)),
      dateFormatter_(newDateFormatter()) {}

std::unique_ptr<FixedPatternDateFormatter> AmazonDriveFolderLister::newDateFormatter() {
  return std::make_unique<FixedPatternDateFormatter>("yyyy-MM-dd'T'HH:mm:ss.SSSZ", "en_US_POSIX", "UTC");
}

std::optional<ItemsByName> AmazonDriveFolderLister::itemsByName(Error* error) {
  std::shared_ptr<ServiceRequestEnvironment> environment = settings_.environmentOrStandard();
  int restarts = 0;
  for (;;) {
    // Fresh for each pass, so entries from an abandoned pass cannot leak into the result.
    ItemsByName items;
    Error e;
    receivedTotal_ = 0;
    if (doItemsByNameWithTargetConnectionDelegate(items, &e)) {
      VTLogDebug("received %ld total items for %@", receivedTotal_, folderPath_);
      // A missing count is taken as 0, which lets a folder that is gone succeed as empty. If it
      // vanishes after 100 of 150 entries, 100 differs from 150 and the listing restarts; the
      // first request then finds nothing, 0 equals 0, and an empty result is returned.
      const uint64_t expected = static_cast<uint64_t>(expectedTotal_.value_or(0));
      if (receivedTotal_ == expected) return items;
      const std::string text = stringWithFormat("actual total %ld is not equal to expected total %ld",
                                                receivedTotal_, expected);
      VTLogWarn("%@", text);
      // Falls through to the restart below, as an expired token does; other errors return at once.
      e = listerError(-1, text);
    } else if (e.domain() == kAmazonDriveErrorDomain && e.code() == kErrorListingTokenExpired) {
      VTLogDebug("next-page-token expired");
    } else {
      setError(error, std::move(e));
      return std::nullopt;
    }
    // Tested before the pause, so the final failure returns without waiting. With kMaxRestarts at
    // 5, there are at most six passes.
    if (restarts >= kMaxRestarts) {
      setError(error, std::move(e));
      return std::nullopt;
    }
    ++restarts;
    // The cast gives null for a null delegate or one without this interface; shouldEnd then stays
    // empty and the pause has no cancellation test.
    RetryWaitCancellation* cancellation = dynamic_cast<RetryWaitCancellation*>(targetConnectionDelegate_);
    Error cancelError;
    std::function<bool()> shouldEnd;
    if (cancellation) shouldEnd = [cancellation, &cancelError] { return cancellation->retryWaitShouldEnd(&cancelError); };
    if (!environment->sleep(kRestartPauseSeconds, shouldEnd)) {
      // When the wait ends early without a reason of its own, the error that called for the
      // restart is reported.
      setError(error, cancelError.isEmpty() ? std::move(e) : std::move(cancelError));
      return std::nullopt;
    }
    VTLogDebug("restarting listing of folder %@ due to transient error: %@", folderPath_, e);
    // A leftover token would start the next pass in the middle of the folder, and a leftover total
    // would make a folder that has since gone fail the comparison. receivedTotal_ is reset at the
    // top of the loop.
    nextToken_.reset();
    expectedTotal_.reset();
  }
}

bool AmazonDriveFolderLister::doItemsByNameWithTargetConnectionDelegate(ItemsByName& items, Error* error) {
  VTLogDebug("querying for '%@' children", folderPath_);
  // Built anew for each pass, because a restarted listing may rightly meet the same tokens and
  // names again.
  continuationCheck_.emplace(kAmazonDriveErrorDomain, "Amazon Drive listing of " + folderPath_,
                             dynamic_cast<ListingProgressListener*>(targetConnectionDelegate_));
  // The nodes received in this pass: one listed again on a later page
  // (pages that overlap) is neither counted again against "count" nor
  // warned about as a duplicate name.
  std::unordered_set<std::string> nodeIds;
  do {
    std::optional<Page> page = nextPageWithTargetConnectionDelegate(error);
    if (!page) return false;
    uint64_t repeatedNodes = 0;
    size_t newNames = 0;
    for (Item& item : page->items) {
      // A copy, since the item is moved into the map below while the name is still needed.
      const std::string name = item.name();
      // insert() reports false for an id already seen in this pass. Nodes without an id are never
      // treated as repeats.
      if (item.itemId() && !nodeIds.insert(*item.itemId()).second) {
        ++repeatedNodes;
      } else if (items.count(name)) {
        VTLogWarn("duplicate item named %@ in %@", name, folderPath_);
      }
      // The result tells whether the name is new to this pass; the assignment after it overwrites
      // in either case, so the latest entry wins.
      auto [it, added] = items.try_emplace(name);
      newNames += added;
      it->second = std::move(item);
    }
    // A page of 100 entries with 3 repeated nodes adds 97. Nameless entries still count here,
    // because entryCount covers them too.
    receivedTotal_ += page->entryCount - repeatedNodes;
    // Checked only when another page is to follow; the last page has no token to judge.
    if (nextToken_ && !continuationCheck_->acceptPage(*nextToken_, static_cast<size_t>(page->entryCount), newNames,
                                                      error)) {
      nextToken_.reset();
      return false;
    }
  } while (nextToken_);
  return true;
}

std::optional<AmazonDriveFolderLister::Page> AmazonDriveFolderLister::nextPageWithTargetConnectionDelegate(
    Error* error) {
  // Fails with -1, which itemsByName does not retry: another pass would lack the id just the same.
  if (!folderId_) {
    setError(error, listerError(-1, "folderId is nil!"));
    return std::nullopt;
  }
  // Escaped as the service expects in a path and a query value; "+" stays.
  const std::string keep = "-_.~+";
  // "nodes/" is appended directly, so the metadata address has to end with a slash.
  std::string text = metadataURL_.absoluteString() + "nodes/" + PercentEscaping::escape(*folderId_, keep) +
                     "/children";
  // The first page asks for "children?limit=100", later ones for
  // "children?startToken=T&limit=100".
  text += nextToken_ ? "?startToken=" + PercentEscaping::escape(*nextToken_, keep) + "&" : std::string("?");
  text += stringWithFormat("limit=%d", kPageLimit);
  std::optional<URL> url = URL::create(text);
  if (!url) {
    setError(error, listerError(-1, stringWithFormat("invalid URL: %@", text)));
    return std::nullopt;
  }
  AmazonDriveRequest request("GET", *url, refreshToken_, amazonDriveDelegate_, nullptr, targetConnectionDelegate_,
                             settings_);
  Error requestError;
  std::optional<Data> data = request.data(&requestError);
  if (!data) {
    if (requestError.domain() == kAmazonDriveErrorDomain && requestError.code() == kErrorNotFound) {
      // Clearing the token ends the page loop, and the empty page adds nothing to the total.
      // expectedTotal_ keeps its value from any earlier page of the pass.
      nextToken_.reset();
      return Page();
    }
    setError(error, std::move(requestError));
    return std::nullopt;
  }
  std::optional<Page> page = pageFromData(*data, *dateFormatter_, error);
  if (!page) return std::nullopt;
  VTLogDebug("found %ld items for token %@", page->entryCount, nextToken_);
  // Overwritten by each page, so the final comparison uses the last page's count.
  expectedTotal_ = page->count;
  nextToken_ = page->nextToken;
  VTLogDebug("'count'=%@ nextToken=%@", page->count ? std::to_string(*page->count) : std::string("(null)"),
             nextToken_);
  return page;
}

std::optional<AmazonDriveFolderLister::Page> AmazonDriveFolderLister::pageFromData(
    const Data& data, const FixedPatternDateFormatter& dateFormatter, Error* error) {
  std::optional<nlohmann::json> json = ServiceJSON::parse(data, error);
  if (!json) return std::nullopt;
  const nlohmann::json* entries = ServiceJSON::member(*json, {"data"});
  if (!entries || !entries->is_array()) {
    setError(error, listerError(-1, "Amazon Drive listing has no data array"));
    return std::nullopt;
  }
  Page page;
  page.count = ServiceJSON::integer(*json, {"count"});
  page.nextToken = ServiceJSON::string(*json, {"nextToken"});
  for (const nlohmann::json& node : *entries) {
    // Counted before the name test, so a skipped entry does not make the listing look incomplete.
    ++page.entryCount;
    std::optional<Item> item = itemFromNode(node, dateFormatter);
    if (!item) {
      VTLogWarn("missing name in Amazon Drive item!");
      continue;
    }
    page.items.push_back(std::move(*item));
  }
  return page;
}

std::optional<Item> AmazonDriveFolderLister::itemFromNode(const nlohmann::json& node,
                                                          const FixedPatternDateFormatter& dateFormatter) {
  std::optional<std::string> name = ServiceJSON::string(node, {"name"});
  if (!name) return std::nullopt;
  Item item;
  item.setName(*name);
  item.setItemId(ServiceJSON::string(node, {"id"}));
  const nlohmann::json* parents = ServiceJSON::member(node, {"parents"});
  // With several parents, the last one is taken; the empty test guards back().
  if (parents && parents->is_array() && !parents->empty() && parents->back().is_string()) {
    item.setParentId(parents->back().get<std::string>());
  }
  // Any other kind, or none, is treated as a file, and only files get a size, date and checksum.
  item.setIsDirectory(ServiceJSON::string(node, {"kind"}) == std::optional<std::string>("FOLDER"));
  if (!item.isDirectory()) {
    item.setFileSize(sizeOf(ServiceJSON::member(node, {"contentProperties", "size"})));
    if (std::optional<std::string> modified = ServiceJSON::string(node, {"modifiedDate"})) {
      item.setFileLastModified(dateFormatter.dateFromString(*modified));
    }
    if (std::optional<std::string> md5 = ServiceJSON::string(node, {"contentProperties", "md5"})) {
      // The prefix records which algorithm produced the digest.
      item.setChecksum("md5:" + *md5);
    }
  }
  return item;
}

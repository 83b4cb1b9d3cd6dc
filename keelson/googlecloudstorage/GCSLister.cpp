/*
 * Collects one folder level of a bucket by requesting pages until the answer names no next one.
 * itemsByName() splits the path, resets the paging state and loops over nextPage(), which leaves
 * the next token, the truncation flag and the raw entry count in members for the loop to read.
 * nextPage() therefore depends on the bucket name and prefix that itemsByName() sets first. Names
 * are merged in a map, and a continuation check stops a listing that makes no progress.
 */
#include "keelson/googlecloudstorage/GCSLister.h"

#include "keelson/googlecloudstorage/GCSObjectItem.h"
#include "keelson/googlecloudstorage/GCSRequest.h"
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/UTF8.h"

namespace {
const std::string kDomain = GoogleCloudStorage::errorDomain();
}

GCSLister::GCSLister(std::string emailAddress, std::optional<std::string> privateKeyPEM,
                     std::optional<std::string> refreshToken, std::string path,
                     TargetConnectionDelegate* targetConnectionDelegate)
    : emailAddress_(std::move(emailAddress)),
      privateKeyPEM_(std::move(privateKeyPEM)),
      refreshToken_(std::move(refreshToken)),
      path_(std::move(path)),
      targetConnectionDelegate_(targetConnectionDelegate),
      rfc3339DateFormatter_("yyyy-MM-dd'T'HH:mm:ss.SSSZ", "en_US", "GMT") {}

std::optional<std::vector<Item>> GCSLister::nextPage(Error* error) {
  // Object names have no leading "/", so it is cut off: "/a/b/" becomes "a/b/". A prefix of "/"
  // alone or an empty one means the top of the bucket, and the parameter is left out.
  const std::string prefix = pathPrefix_.size() > 1 ? pathPrefix_.substr(1) : std::string();
  std::string query;
  if (!prefix.empty()) query = "prefix=" + PercentEscaping::escapeUnreserved(prefix) + "&";
  query += "delimiter=/";
  if (pageToken_) query += "&pageToken=" + PercentEscaping::escapeUnreserved(*pageToken_);
  query += "&maxResults=2000";
  auto request = GCSRequest::create(emailAddress_, "GET",
                                    "/storage/v1/b/" + PercentEscaping::escapeUnreserved(bucketName_) + "/o", query,
                                    privateKeyPEM_, refreshToken_, nullptr, targetConnectionDelegate_, error);
  if (!request) return std::nullopt;
  std::optional<Data> body = request->data(error);
  if (!body) return std::nullopt;
  // Checked before parsing, so that bad bytes get an error of this domain instead of one from the
  // JSON layer.
  if (!isValidUTF8(body->data(), body->size())) {
    setError(error, Error(kDomain, -1, "response JSON for list-objects request is not a UTF-8 string!"));
    return std::nullopt;
  }
  std::optional<nlohmann::json> json = ServiceJSON::parse(*body, error);
  if (!json) return std::nullopt;
  std::vector<Item> items;
  size_t entryCount = 0;
  // With a delimiter the service returns deeper names rolled up as "prefixes"; these become the
  // folders. Either array may be absent, which simply adds nothing.
  if (const nlohmann::json* prefixes = ServiceJSON::member(*json, {"prefixes"}); prefixes && prefixes->is_array()) {
    entryCount += prefixes->size();
    for (const nlohmann::json& p : *prefixes) {
      if (!p.is_string()) continue;
      Item folder;
      folder.setName(GCSObjectItem::lastPathComponent(p.get<std::string>()));
      folder.setIsDirectory(true);
      items.push_back(std::move(folder));
    }
  }
  if (const nlohmann::json* objects = ServiceJSON::member(*json, {"items"}); objects && objects->is_array()) {
    // Counts raw entries, including those skipped below, so that a page with unusable entries is
    // not taken for an empty one.
    entryCount += objects->size();
    for (const nlohmann::json& o : *objects) {
      if (o.is_object()) items.push_back(GCSObjectItem::itemFromObject(o, rfc3339DateFormatter_));
    }
  }
  pageEntryCount_ = entryCount;
  pageToken_ = ServiceJSON::string(*json, {"nextPageToken"});
  // An empty token would ask for the first page again, so it ends the listing like an absent one.
  if (pageToken_ && pageToken_->empty()) pageToken_.reset();
  isTruncated_ = pageToken_.has_value();
  return items;
}

std::optional<ItemsByName> GCSLister::itemsByName(Error* error) {
  if (!GoogleCloudStorage::splitPath(path_, &projectNumber_, &bucketName_, &pathPrefix_, error)) return std::nullopt;
  ItemsByName byName;
  isTruncated_ = true;
  // A second call on the same lister starts over at the first page instead of continuing from an
  // old token.
  pageToken_.reset();
  // The dynamic_cast gives null when the delegate is null or is no ListingProgressListener.
  continuationCheck_.emplace(kDomain, "Google Cloud Storage listing of " + path_,
                             dynamic_cast<ListingProgressListener*>(targetConnectionDelegate_));
  while (isTruncated_) {
    std::optional<std::vector<Item>> page = nextPage(error);
    if (!page) return std::nullopt;
    size_t newNames = 0;
    for (Item& item : *page) {
      // An object named like its folder ("a/") has no name of its own here.
      if (item.name().empty()) continue;
      std::string name = item.name();
      auto [it, added] = byName.try_emplace(name);
      // added is true just for a name not seen before: a page of 5 items with 2 known names adds
      // 3, while all 5 are stored.
      newNames += added;
      it->second = std::move(item);
    }
    // The last page has no token and skips this check, so a final page that is empty or repeats
    // names does not fail the listing.
    if (pageToken_ && !continuationCheck_->acceptPage(*pageToken_, pageEntryCount_, newNames, error)) {
      // Clears the paging state, so that isTruncated() does not promise another page after the
      // refusal.
      isTruncated_ = false;
      pageToken_.reset();
      return std::nullopt;
    }
  }
  return byName;
}

/*
 * Lists the keys below a path by fetching pages until one is not truncated. itemsByName() splits
 * the path into bucket and key prefix, nextPage() builds and sends each request, and
 * parseXMLResponse() turns the answer into items and leaves marker_ and isTruncated_ for the next
 * round. That state is not reset, so one lister serves one listing.
 */
#include "keelson/s3/S3Lister.h"

#include <cerrno>
#include <cstdlib>

#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/S3Request.h"
#include "keelson/s3/S3XMLDocument.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/RFC822.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

Error listerError(const std::string& description) {
  return Error(kS3ServiceErrorDomain, -1, description);
}

// True for an empty string too, so the caller has to check the length itself.
bool isHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A listing time: the form with fractional seconds, or the same without
// them (some S3-compatible services leave them out).
std::optional<Date> listingDate(const std::string& text, Error* error) {
  // Kept so that a text failing both attempts is reported with the error for the text as received,
  // not for the altered one.
  Error first;
  if (std::optional<Date> d = RFC822::dateFromString(text, &first)) return d;
  // "YYYY-MM-DDThh:mm:ssZ" has 20 characters; the first 19 are kept and ".000Z" is put in place of
  // the "Z".
  if (text.size() == 20 && text.back() == 'Z') {
    std::string withFraction = text.substr(0, 19) + ".000Z";
    if (std::optional<Date> d = RFC822::dateFromString(withFraction, nullptr)) return d;
  }
  setError(error, std::move(first));
  return std::nullopt;
}

uint64_t decimalValue(const std::string& text) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  // strtoull does not clear errno on success, so an older value would pass for an overflow. An
  // overflow gives 0, and text after the digits is ignored: "12x" gives 12.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  return errno == 0 ? v : 0;
}

}  // namespace

// Ignores trailing slashes. For "/b/dir/" end is 5 and slash is 2, so 3 characters from index 3
// give "dir". A path of slashes alone gives "/", an empty one stays empty.
std::string s3LastPathComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

// The initializer of continuationCheck_ reads the member path_, as the parameter has been moved
// from by then; path_ therefore has to be declared before it. The cast gives null for a null
// delegate or one that is no ListingProgressListener.
S3Lister::S3Lister(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
                   std::optional<int> port, bool useSSL, std::string path,
                   std::optional<std::string> delimiter, TargetConnectionDelegate* delegate)
    : sap_(std::move(sap)),
      host_(std::move(host)),
      port_(port),
      useSSL_(useSSL),
      path_(std::move(path)),
      delimiter_(std::move(delimiter)),
      targetConnectionDelegate_(delegate),
      continuationCheck_(kS3ServiceErrorDomain, "S3 listing of " + path_,
                         dynamic_cast<ListingProgressListener*>(delegate)) {}

std::optional<ItemsByName> S3Lister::itemsByName(Error* error) {
  if (path_.empty() || path_[0] != '/') {
    setError(error, listerError("path must start with '/'"));
    return std::nullopt;
  }
  // The search starts after the leading slash: "/b/a/c" gives bucket "b" and prefix "a/c". "/b/"
  // is accepted with an empty prefix, which matches every key, while "/b" is refused.
  size_t slash = path_.find('/', 1);
  if (slash == std::string::npos) {
    setError(error, listerError("path must contain S3 bucket name plus object path"));
    return std::nullopt;
  }
  s3BucketName_ = path_.substr(1, slash - 1);
  s3ObjectPathPrefix_ = path_.substr(slash + 1);
  ItemsByName items;
  // isTruncated_ has to be true at the start for the first page to be fetched. If a later page
  // fails, the items gathered so far are dropped.
  while (isTruncated_) {
    if (!nextPage(items, error)) return std::nullopt;
  }
  return items;
}

bool S3Lister::nextPage(ItemsByName& items, Error* error) {
  // Asked before each page, so the delegate can stop a long listing between two requests; its
  // error becomes the listing's.
  if (targetConnectionDelegate_) {
    Error e;
    if (!targetConnectionDelegate_->targetConnectionShouldRetryOnTransientError(&e)) {
      setError(error, std::move(e));
      return false;
    }
  }
  std::string query = "prefix=" + stringByEscapingURLCharacters(s3ObjectPathPrefix_);
  if (delimiter_) query += "&delimiter=" + stringByEscapingURLCharacters(*delimiter_);
  // The service continues with the keys after the marker, so the entry it names is not returned
  // again.
  if (marker_) query += "&marker=" + stringByEscapingURLCharacters(*marker_);
  query += "&max-keys=" + std::to_string(kMaxKeys);

  std::unique_ptr<S3Request> request =
      S3Request::create("GET", host_, port_, useSSL_, "/" + s3BucketName_ + "/", query, sap_, nullptr, error);
  if (!request) return false;
  // A page of at most kMaxKeys entries.
  request->setMaxResponseBodySize(HTTPConnection::kMaxSmallResponseBodySize);
  // A URL that cannot be built fails with -2 too: it is no missing bucket.
  if (!request->url(error)) return false;
  // Held locally at first, because a missing bucket must not leave an error with the caller.
  Error requestError;
  std::optional<Data> body = request->dataWithTargetConnectionDelegate(targetConnectionDelegate_, &requestError);
  if (!body) {
    // Both domain and code are compared, since a code means something only within its domain.
    if (requestError.domain() == kS3ServiceErrorDomain && requestError.code() == kErrorNotFound) {
      // No such bucket: nothing in it.
      isTruncated_ = false;
      return true;
    }
    setError(error, std::move(requestError));
    return false;
  }
  Error parseError;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(*body, &parseError);
  if (!doc) {
    VTLogDebug("list Objects XML data: %@", textExcerpt(*body));
    setError(error, Error::make(parseError.domain(), parseError.code(),
                                "error parsing List Objects XML response: %@", parseError.description()));
    return false;
  }
  ItemsByName page;
  bool foundList = false;
  if (!parseXMLResponse(*doc, page, &foundList, error)) return false;
  if (!foundList) {
    VTLogDebug("response was %@", textExcerpt(*body));
    VTLogError("error getting //ListBucketResult/Contents nodes: %@", "no ListBucketResult");
    setError(error, listerError("Failed to parse ListBucketResult XML response"));
    return false;
  }
  // Items are keyed by their last path component alone, so a name that returns on a later page
  // replaces the earlier item.
  for (auto& [name, item] : page) items[name] = std::move(item);
  return true;
}

bool S3Lister::parseXMLResponse(const S3XMLDocument& doc, ItemsByName& items, bool* foundList,
                                Error* error) {
  Error queryError;
  // Each query runs only if the one before it succeeded. The single test of contents below
  // therefore covers all four, and queryError belongs to the one that failed.
  auto lists = doc.nodesForXPath("//ListBucketResult", &queryError);
  auto truncated = lists ? doc.textsForXPath("//ListBucketResult/IsTruncated", &queryError) : std::nullopt;
  auto prefixes = truncated ? doc.textsForXPath("//ListBucketResult/CommonPrefixes/Prefix", &queryError)
                            : std::nullopt;
  auto contents = prefixes ? doc.nodesForXPath("//ListBucketResult/Contents", &queryError) : std::nullopt;
  if (!contents) {
    VTLogError("nodesForXPath: %@", queryError);
    VTLogError("error getting //ListBucketResult/CommonPrefixes/Prefix nodes: %@", queryError);
    setError(error, std::move(queryError));
    return false;
  }
  // An empty page is a valid answer; only a document that is no listing
  // at all is "nothing".
  *foundList = !lists->empty();
  // Returning true with foundList false lets nextPage() tell a document of another kind from a
  // failed query and report it in its own words.
  if (!*foundList) return true;
  // A missing IsTruncated counts as the last page.
  const bool pageTruncated = !truncated->empty() && truncated->front() == "true";

  const std::string bucketPath = "/" + s3BucketName_ + "/";
  std::optional<std::string> lastPrefix, lastKey;
  for (const std::string& prefix : *prefixes) {
    if (prefix.empty()) continue;
    // Takes off the closing delimiter, one character for "/": "photos/" in bucket "b" becomes
    // "/b/photos" and is named "photos".
    std::string withoutDelimiter = prefix.substr(0, prefix.size() - 1);
    Item item;
    item.setName(s3LastPathComponent(bucketPath + withoutDelimiter));
    item.setIsDirectory(true);
    items[item.name()] = item;
    // The full prefix is kept, not the short name, because the marker is compared with whole keys.
    lastPrefix = prefix;
  }
  for (const S3XMLDocument::Node& node : *contents) {
    std::optional<std::string> key = node.lastChildText("Key");
    std::optional<std::string> lastModified = node.lastChildText("LastModified");
    std::optional<std::string> size = node.lastChildText("Size");
    // One incomplete entry fails the listing; skipping it would make an existing object look
    // absent.
    if (!key || !lastModified || !size) {
      setError(error, listerError("List Objects response holds an object without Key, LastModified or Size"));
      return false;
    }
    std::optional<Date> date = listingDate(*lastModified, error);
    if (!date) return false;
    Item item;
    item.setName(s3LastPathComponent(bucketPath + *key));
    item.setIsDirectory(false);
    item.setFileSize(decimalValue(*size));
    item.setFileLastModified(*date);
    item.setStorageClass(node.lastChildText("StorageClass").value_or("STANDARD"));
    if (std::optional<std::string> etag = node.lastChildText("ETag")) {
      std::string value = *etag;
      // The service puts the ETag in double quotes. The length test keeps a lone quote from
      // counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // Only a plain MD5 is a checksum of the bytes: the ETag of a multipart
      // upload or of a KMS-encrypted object is not, and taken as one it
      // would make every such object look damaged.
      if (value.size() == 32 && isHex(value)) item.setChecksum("md5:" + value);
    }
    // Objects are stored after the folders, so an object replaces a folder of the same name on
    // this page.
    items[item.name()] = item;
    lastKey = *key;
  }
  if (lastKey || lastPrefix) {
    if (!lastKey) {
      marker_ = lastPrefix;
    } else if (!lastPrefix) {
      marker_ = lastKey;
    } else {
      // Keys and prefixes share one sorted sequence that the page cuts off, so the greater of the
      // two is where it ended: with last key "a/5" and last prefix "a/9/" the marker is "a/9/".
      // The smaller one would bring back entries already seen.
      marker_ = *lastPrefix > *lastKey ? lastPrefix : lastKey;
    }
  } else if (pageTruncated) {
    // The next request would be this one again.
    setError(error, listerError("List Objects response is truncated but holds no entries"));
    return false;
  }
  // marker_ is set whenever this page is truncated, since a truncated page without entries has
  // returned above; the dereference depends on that. The last page skips the check, as no request
  // follows it.
  if (pageTruncated &&
      !continuationCheck_.acceptOrderedPage(*marker_, prefixes->size() + contents->size(), error)) {
    return false;
  }
  isTruncated_ = pageTruncated;
  return true;
}

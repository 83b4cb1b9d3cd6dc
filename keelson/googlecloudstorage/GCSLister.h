#pragma once
// The paged listing of one level of a bucket: the objects and name
// prefixes directly below an object-name prefix ("/" delimiter, pages of
// up to 2000), as Items. Query values are percent-escaped to the RFC 3986
// unreserved set, so page tokens and prefixes arrive intact.
//
// A lister serves one listing on one thread; the delegate is not owned.
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class GCSLister {
 public:
  // `path`: "/" project number "/" bucket name, then the name prefix with
  // its leading "/" (a folder's path ends with "/").
  GCSLister(std::string emailAddress, std::optional<std::string> privateKeyPEM,
            std::optional<std::string> refreshToken, std::string path,
            TargetConnectionDelegate* targetConnectionDelegate);

  // Every entry by name (a later one of a name replaces an earlier one),
  // or nothing with the error of the path split or the first failed page.
  // A page token the listing already used, a few pages in a row that only
  // repeat names already listed, or a long run of empty pages that still
  // name a next one, fails it with -1 (see ListingContinuationCheck); each
  // page that names a next one is told to the delegate's
  // ListingProgressListener, when it has one.
  std::optional<ItemsByName> itemsByName(Error* error);
  // One page.
  std::optional<std::vector<Item>> nextPage(Error* error);
  bool isTruncated() const { return isTruncated_; }

 private:
  const std::string emailAddress_;
  const std::optional<std::string> privateKeyPEM_;
  const std::optional<std::string> refreshToken_;
  const std::string path_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::string projectNumber_;
  std::string bucketName_;
  std::string pathPrefix_;
  FixedPatternDateFormatter rfc3339DateFormatter_;
  bool isTruncated_ = true;
  std::optional<std::string> pageToken_;
  size_t pageEntryCount_ = 0;  // the entries of the last page, skipped ones too
  std::optional<ListingContinuationCheck> continuationCheck_;
};

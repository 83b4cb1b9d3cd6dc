#pragma once
// Lists one "folder" of a bucket with the ListObjects call (version 1 of
// the S3 API), page by page (500 keys and common prefixes a page), and
// returns its entries by name: common prefixes as folders, keys as files
// with size, modification date, storage class and, when the ETag is an
// MD5, the checksum "md5:<hex>".
//
// The folder path is "/" bucket "/" key prefix. Query values (prefix,
// delimiter, marker) are escaped to the unreserved characters, so a prefix
// holding "&", "=" or "+" lists exactly that prefix. Before every page (the
// first included) the delegate, when there is one, is asked as a cancel
// check; a no ends the listing with the error it leaves. A bucket that does
// not exist lists as empty. A listing that fails on any page returns no
// entries at all. A truncated page whose marker does not sort after the
// previous page's fails the listing (see ListingContinuationCheck); every
// truncated page is told to the delegate's ListingProgressListener, when
// it has one.
//
// Lists one folder once, on the calling thread.
#include <optional>
#include <string>

#include "keelson/itemfs/Item.h"
#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class S3XMLDocument;

class S3Lister {
 public:
  static constexpr int kMaxKeys = 500;

  // `delimiter`: "/" for a folder listing; none lists every key under the
  // prefix. `delegate` may be null; not owned.
  S3Lister(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
           std::optional<int> port, bool useSSL, std::string path,
           std::optional<std::string> delimiter, TargetConnectionDelegate* delegate);

  // Errors: "S3ServiceErrorDomain" -1 "path must start with '/'", "path must
  // contain S3 bucket name plus object path", "Failed to parse
  // ListBucketResult XML response", a truncated page without entries, or an
  // entry without Key, LastModified or Size; the XML parser's code with
  // "error parsing List Objects XML response: %@"; -51003 for a
  // modification date that does not parse; the request's errors.
  std::optional<ItemsByName> itemsByName(Error* error);

 private:
  bool nextPage(ItemsByName& items, Error* error);
  bool parseXMLResponse(const S3XMLDocument& doc, ItemsByName& items, bool* foundList,
                        Error* error);

  const std::shared_ptr<const S3AuthorizationProvider> sap_;
  const std::string host_;
  const std::optional<int> port_;
  const bool useSSL_;
  const std::string path_;
  const std::optional<std::string> delimiter_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::string s3BucketName_;
  std::string s3ObjectPathPrefix_;
  bool isTruncated_ = true;
  std::optional<std::string> marker_;  // a key or common prefix, without the bucket
  ListingContinuationCheck continuationCheck_;
};

// The last component of a slash-separated path, trailing slashes ignored
// ("/b/a/c/" gives "c"; "/" gives "/").
std::string s3LastPathComponent(const std::string& path);

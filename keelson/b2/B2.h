#pragma once
// The client of the B2 cloud storage service (native interface, version 1)
// for one key id and application key. It turns the storage adapter's path
// operations into B2 calls: list the buckets, find a bucket's id by name,
// list one folder of a bucket page by page, download a whole file or a
// byte range, upload a file, delete one file version, create a bucket.
//
// A remote path is "/" + bucket name, optionally followed by "/" and the
// file name within the bucket (folders are name prefixes ending in "/"):
// folder paths are "/" (the buckets), "/bucket" and "/bucket/" (its top
// level) or "/bucket/<folder>"; file paths are "/bucket/<name>". Other
// paths fail with -1 and the path-form texts.
//
// Every call is one request object that runs the retry loop of
// B2RequestLoop, with the caller's TargetConnectionDelegate (not owned, may
// be null: the answer is then no). Errors: "B2ErrorDomain" (errorDomain())
// with -1 for the client's own findings, -2 for a missing file or bucket,
// -12 for a refused permission, -39 for a full storage cap, the HTTP status
// otherwise (B2ErrorResult); transport errors pass through unchanged; JSON
// answers that do not parse give "B2JSONErrorDomain" -1.
//
// A B2 holds only its account; the per-thread authorizations and upload
// URLs and the bucket ids live in the process-wide pools and cache, so any
// number of threads may share one client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Bucket.h"
#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class B2 {
 public:
  static constexpr const char* kErrorDomain = "B2ErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  // "Kiv/<version>": the CFBundleVersion of the bundle the program runs
  // from (the innermost "<name>.app/Contents/Info.plist" above its
  // executable), "unknown" when there is none. Read once.
  static const std::string& kivUserAgent();

  // Percent-escapes a B2 file name or path for a URL or the
  // "X-Bz-File-Name" header: every UTF-8 byte except letters, digits and
  // "-._~!$'()*,;:/" (the characters a URL path allows, less "@", "=", "&"
  // and "+", which the service would read otherwise).
  static std::string escapedPath(const std::string& path);

  // The client makes no request until an operation is called.
  B2(std::string keyId, std::string key,
     std::string authorizationHost = B2Account::kDefaultAuthorizationHost)
      : account_{std::move(keyId), std::move(key), std::move(authorizationHost)} {}

  const B2Account& account() const { return account_; }
  const std::string& keyId() const { return account_.keyId; }

  // Every bucket the key may see, in the service's order (a key restricted
  // to one bucket sees that one). Fills the bucket-id cache.
  std::optional<std::vector<B2Bucket>> bucketsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                           Error* error) const;
  // The id of the named bucket: from the cache, else from the bucket the
  // key is restricted to, else from a bucket listing filtered by the name
  // (every bucket of the answer is cached). -2 "bucket '%@' not found".
  std::optional<std::string> bucketIdForBucketName(const std::string& bucketName,
                                                   TargetConnectionDelegate* delegate, Error* error) const;
  // "/" gives the buckets as folders; a bucket folder gives its entries by
  // name over all pages (a later entry of a name replaces an earlier one).
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& path, TargetConnectionDelegate* delegate,
                                                    Error* error) const;
  // The bytes of the range, or of the whole file for ByteRange::wholeFile()
  // (no "Range" header then, and no length check). A ranged read must get
  // exactly the asked length, else -1 "requested bytes at %ld length %ld
  // but got %ld bytes" (not retried); an empty range gives empty bytes
  // without a request; a range past the 64-bit limit fails with -1.
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& path, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* delegate, Error* error) const;
  // Uploads the data as the file at the path. The new Item is named by the
  // path's last component, has the service's file id, the data's length,
  // the current time and "sha1:" + the answer's "contentSha1" when given;
  // an answer naming another SHA-1 than the one sent fails with -1 "sha1 of
  // uploaded file does not match" (not retried).
  std::optional<Item> createFileWithData(const Data& data, const std::string& itemPath, DataTransferDelegate* dtd,
                                         TargetConnectionDelegate* delegate, Error* error) const;
  // Deletes the file version `fileId` of the path's file name. Without an
  // id (or with an empty one) the id is looked up first: the file-name
  // listing from that name, one entry, which must carry exactly that name;
  // none gives -2 "%@ not found".
  bool removeFileAtPath(const std::string& path, const std::optional<std::string>& fileId,
                        TargetConnectionDelegate* delegate, Error* error) const;
  // A new private bucket; with keepOnlyLastVersion, one lifecycle rule that
  // deletes hidden versions after a day.
  bool createBucket(const std::string& bucketName, bool keepOnlyLastVersion, TargetConnectionDelegate* delegate,
                    Error* error) const;

 private:
  const B2Account account_;
};

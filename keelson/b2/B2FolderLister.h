#pragma once
// Lists one folder of a bucket over as many pages as the service answers:
// POST <API URL>/b2api/v1/b2_list_file_names {"bucketId", "prefix" (the
// folder without its leading "/", ending in "/"; none for the top level),
// "delimiter": "/", "startFileName" (from the second page on),
// "maxFileCount": 1000}, each page through the request loop.
//
// Entries: a "fileName" ending in "/" is a folder named by its last
// component (its "fileId", normally null, kept when it is a string); any
// other is a file with "fileId", "contentLength" as its size,
// "uploadTimestamp" (milliseconds) divided by 1000 in whole seconds as its
// date, and "sha1:" + "contentSha1" as its checksum when that is a SHA-1 in
// hexadecimal (the service writes "none" for files uploaded in parts, which
// is no checksum). A "nextFileName" that is a string starts the next page;
// null or missing ends the listing. A page that is not an object with a
// "files" array, an entry without a string "fileName", or a file entry
// without a whole "contentLength" fails with -1; so does a next name that
// does not come after the page's start (the listing would never end), or a
// long run of empty pages that still name a next one (see
// ListingContinuationCheck); each page that names a next one is told to
// the delegate's ListingProgressListener, when it has one. A failed page
// ends the whole listing with its error.
//
// One lister serves one listing on one thread.
#include <optional>
#include <string>
#include <vector>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2FolderLister {
 public:
  static constexpr int kMaxFileCount = 1000;

  // `directoryPath` is the folder within the bucket, beginning with "/"
  // ("/" for the top level).
  B2FolderLister(B2Account account, std::string bucketId, std::string directoryPath)
      : account_(std::move(account)), bucketId_(std::move(bucketId)), directoryPath_(std::move(directoryPath)) {}

  std::optional<ItemsByName> itemsByNameWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                     Error* error);
  // One page through the request loop, checked against the listing's
  // earlier pages; advances nextFileName().
  std::optional<std::vector<Item>> nextPageWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                        Error* error);
  // One exchange, unchecked; advances nextFileName().
  std::optional<std::vector<Item>> nextPageOnceWithB2Config(const B2Config& config, Error* error);

  const std::optional<std::string>& nextFileName() const { return nextFileName_; }

  // The Item of one "files" element of a page; nothing with -1 for an
  // element that is not one (see above).
  static std::optional<Item> itemForFileEntry(const nlohmann::json& entry, Error* error);

 private:
  const B2Account account_;
  const std::string bucketId_;
  const std::string directoryPath_;
  std::optional<std::string> nextFileName_;
  size_t pageEntryCount_ = 0;  // the entries of the last page, skipped ones too
  std::optional<ListingContinuationCheck> continuationCheck_;
};

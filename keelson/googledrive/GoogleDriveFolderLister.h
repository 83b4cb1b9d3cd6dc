#pragma once
// The paged listing of one Google Drive folder by id: pages of up to 1000
// entries that are not in the trash, optionally only those whose name
// contains a prefix, each with the eight fields the client uses. Values in
// the search text escape "'" and "\" with a backslash, and every query
// value is percent-escaped to the RFC 3986 unreserved set, so a page token
// holding "+" or "/" arrives intact.
//
// A lister serves one listing on one thread and is then dropped; the
// delegate is not owned and must outlive it.
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class GoogleDriveFolderLister {
 public:
  // The fields asked for in every listing.
  static constexpr const char* kFields =
      "nextPageToken,files/id,files/name,files/mimeType,files/size,files/modifiedTime,files/createdTime,"
      "files/md5Checksum";
  static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

  GoogleDriveFolderLister(std::string emailAddress, std::string refreshToken, std::string directoryPath,
                          std::optional<std::string> folderId, std::optional<std::string> fileNamePrefix,
                          TargetConnectionDelegate* targetConnectionDelegate);

  // Every entry, pages in order, each id once (an entry listed again takes
  // the place it first had); for the folder "root" also the
  // application-data folder "appDataFolder". Nothing with the error of the
  // first failed page. A page token the listing already used, a few pages
  // in a row that only repeat entries already listed, or a long run of
  // empty pages that still name a next one, fails it with
  // "GoogleDriveErrorDomain" -1 (see ListingContinuationCheck); each page
  // that names a next one is told to the delegate's
  // ListingProgressListener, when it has one.
  std::optional<std::vector<Item>> items(Error* error);
  // One page; the page token then names the next one (none after the last).
  std::optional<std::vector<Item>> nextPage(Error* error);

  const std::optional<std::string>& pageToken() const { return pageToken_; }

  // A value placed between single quotes in a Drive search text.
  static std::string escapedSearchValue(const std::string& value);

 private:
  const std::string emailAddress_;
  const std::string refreshToken_;
  const std::string directoryPath_;
  const std::optional<std::string> folderId_;
  const std::optional<std::string> fileNamePrefix_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  std::optional<std::string> pageToken_;
  size_t pageEntryCount_ = 0;  // the entries of the last page, skipped ones too
  std::optional<ListingContinuationCheck> continuationCheck_;
  FixedPatternDateFormatter rfc3339Formatter_;
};

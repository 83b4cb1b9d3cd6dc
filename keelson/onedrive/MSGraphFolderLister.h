#pragma once
// One paged listing of a Microsoft Graph folder by path: GET
// "<P>/drive/root/children" for "/" and "<P>/drive/root:<path>:/children"
// otherwise (P "/me" for OneDrive, "" for SharePoint), escaped, with the
// query "top=1000", then every "@odata.nextLink" until there is none.
//
// - A first page that fails with -2 (no such folder) is an empty listing.
//   Any later page that fails, with -2 too, fails the listing: a folder
//   that vanishes half-way must not look like a shorter one. Such a -2 is
//   reported as -1 "listing of %@ failed at page %ld" with the service's
//   error nested under "NSUnderlyingError", so no caller takes it for a
//   missing folder. Only a -2 of this client's own domain is "no such
//   folder".
// - A next link the listing already followed, a few pages in a row that
//   only repeat names already listed, or a long run of empty pages that
//   still carry one, fails it with -1 (see ListingContinuationCheck); each
//   page that carries one is told to the delegate's
//   ListingProgressListener, when it has one.
// - Next links are followed without any "access_token" query parameter
//   (the others keep their order), and only to the host, port and scheme
//   of the Graph base address: the request's Authorization goes nowhere
//   else. The link is logged only without the token.
// - Entries: name; folder when "folder" is present; files get "size",
//   "lastModifiedDateTime" and the checksum "sha1:<file.hashes.sha1Hash>"
//   or else "quickXorHash:<file.hashes.quickXorHash>". An entry without a
//   name is skipped. A later entry with a name replaces an earlier one.
//
// A lister serves one listing on one thread; the delegates are not owned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelson/onedrive/MSGraphDelegate.h"
#include "keelson/onedrive/MSGraphSettings.h"
#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

#include <nlohmann/json.hpp>

class MSGraphFolderLister {
 public:
  MSGraphFolderLister(std::string refreshToken, bool isSharePoint, std::string folderPath,
                      TargetConnectionDelegate* targetConnectionDelegate, MSGraphDelegate* msGraphDelegate,
                      MSGraphSettings settings);

  std::optional<ItemsByName> itemsByName(Error* error);
  // The entries of the next page; after the last page, requestURL() is none.
  std::optional<std::vector<Item>> nextPage(Error* error);
  const std::optional<URL>& requestURL() const { return requestURL_; }

  // The Item of one Graph item object, or none when it has no name.
  std::optional<Item> itemWithGraphItem(const nlohmann::json& graphItem) const;
  // `link` without its "access_token" query parameters.
  static std::string linkWithoutAccessToken(const std::string& link);

 private:
  bool setFirstPageURL(Error* error);

  const std::string refreshToken_;
  const bool isSharePoint_;
  const std::string folderPath_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  MSGraphDelegate* const msGraphDelegate_;
  const MSGraphSettings settings_;
  std::optional<URL> requestURL_;
  FixedPatternDateFormatter dateFormatter_;
  FixedPatternDateFormatter dateFormatterWithMilliseconds_;
  uint64_t pageCounter_ = 0;
  size_t pageEntryCount_ = 0;  // the entries of the last page, skipped ones too
  ListingContinuationCheck continuationCheck_;
};

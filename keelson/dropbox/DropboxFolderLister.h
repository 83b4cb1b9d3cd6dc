#pragma once
// One paged listing of a Dropbox folder: POST "/2/files/list_folder" with
// the folder's path ("" for the root) and the four flags false, then
// "/2/files/list_folder/continue" with the cursor while "has_more" is true.
//
// - A first page that fails with -2 (no such folder) is an empty listing.
//   A continuation that fails, with -2 too, fails the listing: a folder
//   that vanishes half-way must not look like a shorter one. Such a -2 is
//   reported as -1 "listing of %@ failed at page %ld: %@" with the
//   service's error nested under "NSUnderlyingError". Only a -2 of this
//   client's own domain is "no such folder".
// - A cursor the listing already used, a few pages in a row that only
//   repeat names already listed, or a long run of empty pages that still
//   claim more, fails it with -1 (see ListingContinuationCheck); each page
//   that claims more is told to the delegate's ListingProgressListener,
//   when it has one.
// - Entries: the last component of "path_display" as name; a folder when
//   ".tag" is "folder"; "size"; for files "client_modified" (an unreadable
//   one fails the page with -1 "failed to parse client_modified Dropbox
//   return value: %@") and the checksum "dropbox:<content_hash>". An entry
//   without a usable name is skipped. A later entry replaces an earlier one
//   of the same name.
//
// A lister serves one listing on one thread; the delegate is not owned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/dropbox/DropboxSettings.h"
#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DropboxFolderLister {
 public:
  DropboxFolderLister(std::string accessToken, const std::string& folderPath,
                      TargetConnectionDelegate* targetConnectionDelegate, DropboxSettings settings = DropboxSettings());

  std::optional<ItemsByName> itemsByName(Error* error);
  std::optional<std::vector<Item>> nextPage(Error* error);
  const std::optional<std::string>& cursor() const { return cursor_; }

 private:
  // The Item of one listing entry; none (and `error` empty) for an entry
  // that is skipped, none with `error` for a date that does not read.
  std::optional<Item> itemWithEntry(const nlohmann::json& entry, Error* error) const;

  const std::string accessToken_;
  const std::string folderPath_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  const DropboxSettings settings_;
  std::optional<std::string> cursor_;
  FixedPatternDateFormatter dateFormatter_;
  uint64_t pageCounter_ = 0;
  size_t pageEntryCount_ = 0;  // the entries of the last page, skipped ones too
  ListingContinuationCheck continuationCheck_;
};

#pragma once
// Keeps a paged listing from going on forever when a server misbehaves.
// A lister makes one check per listing and shows it every page that claims
// more pages, with the value that starts the next page (a page token, a
// cursor, a marker, a next name or a next-page address) and the number of
// entries the page held. The listing fails with -1 in the lister's error
// domain when:
// - the value was already used in this listing (the server would answer
//   the same pages again), or, for services whose continuation is a key
//   that grows from page to page (S3 markers, B2 next names), when it does
//   not sort after the previous one;
// - kMaxEmptyPagesInARow pages in a row held no entries and still claimed
//   more.
// The message names the listing, the page number (counted from 1) and the
// value.
//
// One check serves one listing on one thread; a listing that starts over
// makes a new one.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "keelson/shared/Error.h"

class ListingContinuationCheck {
 public:
  // Services send an empty page that claims more now and then (a search
  // filter that matched nothing in one part of the index, an index that is
  // catching up), a handful in a row at most. A hundred in a row is far
  // above that, and still ends a server that does it forever after a
  // bounded number of requests.
  static constexpr int kMaxEmptyPagesInARow = 100;
  // Longer values (next-page addresses) are shortened to this in messages.
  static constexpr size_t kMaxValueLengthInMessage = 300;

  // `listingName` names the listing in messages, e.g. "Google Drive listing
  // of folder root".
  ListingContinuationCheck(std::string errorDomain, std::string listingName);

  // For opaque continuations: fails when `next` was already used in this
  // listing.
  bool acceptPage(const std::string& next, size_t entryCount, Error* error);
  // For continuations that grow: fails when `next` does not sort after the
  // previous page's (compared byte by byte, as the services order keys).
  bool acceptOrderedPage(const std::string& next, size_t entryCount, Error* error);

  // The number of pages accepted so far.
  int pages() const { return pages_; }

 private:
  bool countEmpty(const std::string& next, size_t entryCount, Error* error);
  Error failure(const std::string& text) const;
  static std::string shown(const std::string& value);

  const std::string errorDomain_;
  const std::string listingName_;
  int pages_ = 0;
  int emptyPagesInARow_ = 0;
  std::unordered_set<std::string> used_;
  std::optional<std::string> last_;
};

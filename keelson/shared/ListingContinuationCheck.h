#pragma once
// Keeps a paged listing from going on forever when a server misbehaves.
// A lister makes one check per listing and shows it every page that claims
// more pages, with the value that starts the next page (a page token, a
// cursor, a marker, a next name or a next-page address), the number of
// entries the page held and, for opaque continuations, how many of them the
// listing had not given before. The listing fails with -1 in the lister's
// error domain when:
// - the value was already used in this listing (the server would answer
//   the same pages again), or, for services whose continuation is a key
//   that grows from page to page (S3 markers, B2 next names), when it does
//   not sort after the previous one;
// - kMaxRepeatedPagesInARow pages in a row held entries but none that the
//   listing had not already given (a server that answers the same entries
//   under a fresh continuation each time would otherwise list forever);
// - kMaxEmptyPagesInARow pages in a row brought no new entry, whether they
//   were empty or repeated entries.
// The message names the listing, the page number (counted from 1) and the
// value.
//
// A page that passes is told to the listing's ListingProgressListener, when
// it has one, which may end the listing (a cancel).
//
// One check serves one listing on one thread; a listing that starts over
// makes a new one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "keelson/shared/Error.h"

class ListingProgressListener;

class ListingContinuationCheck {
 public:
  // Services send an empty page that claims more now and then (a search
  // filter that matched nothing in one part of the index, an index that is
  // catching up), a handful in a row at most. A hundred in a row is far
  // above that, and still ends a server that does it forever after a
  // bounded number of requests.
  static constexpr int kMaxEmptyPagesInARow = 100;
  // A page that only repeats entries already given happens now and then
  // (a listing whose pages overlap by a few entries, a folder prefix that
  // shows again on the next page), one at a time. Five in a row is a server
  // that hands out the same entries again and again.
  static constexpr int kMaxRepeatedPagesInARow = 5;
  // Longer values (next-page addresses) are shortened to this in messages.
  static constexpr size_t kMaxValueLengthInMessage = 300;

  // `listingName` names the listing in messages, e.g. "Google Drive listing
  // of folder root". `listener` (may be null, not owned) must outlive the
  // check.
  ListingContinuationCheck(std::string errorDomain, std::string listingName,
                           ListingProgressListener* listener = nullptr);

  // For opaque continuations: fails when `next` was already used in this
  // listing, or when the pages have stopped bringing new entries
  // (`newEntryCount` of the page's `entryCount` entries were not given
  // before in this listing).
  bool acceptPage(const std::string& next, size_t entryCount, size_t newEntryCount, Error* error);
  // For continuations that grow: fails when `next` does not sort after the
  // previous page's (compared byte by byte, as the services order keys).
  // Every entry of such a page is new.
  bool acceptOrderedPage(const std::string& next, size_t entryCount, Error* error);

  // The number of pages accepted so far.
  int pages() const { return pages_; }
  const std::string& listingName() const { return listingName_; }

 private:
  bool countProgress(const std::string& next, size_t entryCount, size_t newEntryCount, Error* error);
  Error failure(const std::string& text) const;
  static std::string shown(const std::string& value);

  const std::string errorDomain_;
  const std::string listingName_;
  ListingProgressListener* const listener_;
  const std::chrono::steady_clock::time_point started_;
  int pages_ = 0;
  // Pages in a row without a new entry, and those of them that held entries.
  int stalledPagesInARow_ = 0;
  int repeatedPagesInARow_ = 0;
  uint64_t entries_ = 0;
  std::unordered_set<std::string> used_;
  std::optional<std::string> last_;
};

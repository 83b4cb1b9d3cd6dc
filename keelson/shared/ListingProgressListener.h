#pragma once
// An optional face of whoever asks for a paged listing (the restore driver,
// through the TargetConnectionDelegate it gives every storage call): it
// hears of each page of a listing that goes on, so that a long listing
// keeps its caller's parent informed and a cancel can end it.
//
// The listers look for it on the TargetConnectionDelegate they were given
// (dynamic_cast) and hand it to their ListingContinuationCheck, which tells
// it of every page that claims more once the page has passed the check.
// May be told from several threads at once (one listing per thread).
#include <cstdint>
#include <string>

#include "keelson/shared/Error.h"

class ListingProgressListener {
 public:
  virtual ~ListingProgressListener() = default;
  // The listing `listingName` has received `pages` pages that claimed more,
  // `entries` distinct entries in all, over `seconds` since it began. False ends the listing with the error left in
  // `error` (for instance -7 "cancel requested").
  virtual bool listingDidReceivePage(const std::string& listingName, int pages, uint64_t entries, double seconds,
                                     Error* error) = 0;
};

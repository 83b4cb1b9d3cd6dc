/*
 * Judges a paged listing page by page and ends it once it stops making progress. Both accept
 * methods number the page and test its continuation first, one against every value used so far,
 * the other against the last one only. Both then go through countProgress, which counts fruitless
 * pages, adds up the entries and leaves the final say to the listener, if there is one.
 */
#include "keelson/shared/ListingContinuationCheck.h"

#include "keelson/shared/ListingProgressListener.h"

ListingContinuationCheck::ListingContinuationCheck(std::string errorDomain, std::string listingName,
                                                   ListingProgressListener* listener)
    : errorDomain_(std::move(errorDomain)),
      listingName_(std::move(listingName)),
      listener_(listener),
      started_(std::chrono::steady_clock::now()) {}

std::string ListingContinuationCheck::shown(const std::string& value) {
  if (value.size() <= kMaxValueLengthInMessage) return value;
  return value.substr(0, kMaxValueLengthInMessage) + "...";
}

Error ListingContinuationCheck::failure(const std::string& text) const { return Error(errorDomain_, -1, text); }

bool ListingContinuationCheck::countProgress(const std::string& next, size_t entryCount, size_t newEntryCount,
                                             Error* error) {
  if (newEntryCount > 0) {
    // Only a page with new entries clears the counts. An empty page between repeats leaves
    // repeatedPagesInARow_ as it is, so repeat, empty, repeat gives 2 repeats and 3 stalled pages.
    stalledPagesInARow_ = 0;
    repeatedPagesInARow_ = 0;
  } else {
    ++stalledPagesInARow_;
    if (entryCount > 0) ++repeatedPagesInARow_;
  }
  if (repeatedPagesInARow_ >= kMaxRepeatedPagesInARow) {
    setError(error, failure(stringWithFormat("%@ repeats entries it already gave: %d pages in a row brought no new "
                                             "entry, up to page %d (next '%@')",
                                             listingName_, repeatedPagesInARow_, pages_, shown(next))));
    return false;
  }
  if (stalledPagesInARow_ >= kMaxEmptyPagesInARow) {
    // One repeat among the stalled pages is enough for the second wording, since they were then
    // not all empty.
    const std::string text =
        repeatedPagesInARow_ == 0
            ? stringWithFormat("%@ sent %d empty pages in a row that claim more, up to page %d (next '%@')",
                               listingName_, stalledPagesInARow_, pages_, shown(next))
            : stringWithFormat("%@ sent %d pages in a row that claim more but bring no new entry, up to page %d "
                               "(next '%@')",
                               listingName_, stalledPagesInARow_, pages_, shown(next));
    setError(error, failure(text));
    return false;
  }
  entries_ += newEntryCount;
  if (!listener_) return true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return listener_->listingDidReceivePage(listingName_, pages_, entries_, seconds, error);
}

bool ListingContinuationCheck::acceptPage(const std::string& next, size_t entryCount, size_t newEntryCount,
                                          Error* error) {
  ++pages_;
  // insert looks the value up and remembers it in one step; second is false when it was already
  // there.
  if (!used_.insert(next).second) {
    setError(error, failure(stringWithFormat("%@ repeats the continuation '%@' at page %d", listingName_,
                                             shown(next), pages_)));
    return false;
  }
  return countProgress(next, entryCount, newEntryCount, error);
}

bool ListingContinuationCheck::acceptOrderedPage(const std::string& next, size_t entryCount, Error* error) {
  ++pages_;
  // The first page has no predecessor, so its value is taken whatever it is.
  if (last_ && next.compare(*last_) <= 0) {
    setError(error, failure(stringWithFormat("%@ does not advance past '%@' at page %d (next '%@')", listingName_,
                                             shown(*last_), pages_, shown(next))));
    return false;
  }
  last_ = next;
  // The entries count as new without a check, so only empty pages can stall an ordered listing and
  // the repeat limit is never reached.
  return countProgress(next, entryCount, entryCount, error);
}

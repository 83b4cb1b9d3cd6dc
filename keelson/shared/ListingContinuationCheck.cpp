#include "keelson/shared/ListingContinuationCheck.h"

ListingContinuationCheck::ListingContinuationCheck(std::string errorDomain, std::string listingName)
    : errorDomain_(std::move(errorDomain)), listingName_(std::move(listingName)) {}

std::string ListingContinuationCheck::shown(const std::string& value) {
  if (value.size() <= kMaxValueLengthInMessage) return value;
  return value.substr(0, kMaxValueLengthInMessage) + "...";
}

Error ListingContinuationCheck::failure(const std::string& text) const { return Error(errorDomain_, -1, text); }

bool ListingContinuationCheck::countEmpty(const std::string& next, size_t entryCount, Error* error) {
  emptyPagesInARow_ = entryCount == 0 ? emptyPagesInARow_ + 1 : 0;
  if (emptyPagesInARow_ < kMaxEmptyPagesInARow) return true;
  setError(error, failure(stringWithFormat("%@ sent %d empty pages in a row that claim more, up to page %d (next '%@')",
                                           listingName_, emptyPagesInARow_, pages_, shown(next))));
  return false;
}

bool ListingContinuationCheck::acceptPage(const std::string& next, size_t entryCount, Error* error) {
  ++pages_;
  if (!used_.insert(next).second) {
    setError(error, failure(stringWithFormat("%@ repeats the continuation '%@' at page %d", listingName_,
                                             shown(next), pages_)));
    return false;
  }
  return countEmpty(next, entryCount, error);
}

bool ListingContinuationCheck::acceptOrderedPage(const std::string& next, size_t entryCount, Error* error) {
  ++pages_;
  if (last_ && next.compare(*last_) <= 0) {
    setError(error, failure(stringWithFormat("%@ does not advance past '%@' at page %d (next '%@')", listingName_,
                                             shown(*last_), pages_, shown(next))));
    return false;
  }
  last_ = next;
  return countEmpty(next, entryCount, error);
}

#pragma once
// How a fake service's paged listing misbehaves, for tests of the clients'
// listers:
// - kRepeatFirstPage: every page answered, whatever continuation it was
//   asked with, is the listing's first page again, with the first page's
//   continuation, so the listing would never end;
// - kEmptyPagesForever: every page is empty and names a fresh
//   continuation, claiming more forever;
// - kRepeatFirstPageUnderFreshContinuations: every page is the listing's
//   first page again, under a continuation never given before, so that no
//   continuation repeats and the listing would never end;
// - kOverlappingPages: every page after the first starts
//   kListingPageOverlap entries before the end of the page before it (fewer
//   when pages are smaller), so a few entries come twice, and the listing
//   still reaches its end;
// - kFreshEntriesForever: every page holds entries never listed before
//   (empty files named "filler-<n>") under a fresh continuation and claims
//   more, forever: only the client (a cancel) can end such a listing.
#include <cstddef>

enum class ListingFault {
  kNone,
  kRepeatFirstPage,
  kEmptyPagesForever,
  kRepeatFirstPageUnderFreshContinuations,
  kOverlappingPages,
  kFreshEntriesForever
};

inline constexpr size_t kListingPageOverlap = 3;

// Where the page after one that started at `offset` with `pageSize`
// entries starts under `fault`.
inline size_t nextListingOffset(ListingFault fault, size_t offset, size_t pageSize) {
  if (fault != ListingFault::kOverlappingPages || pageSize < 2) return offset + pageSize;
  return offset + pageSize - (pageSize > kListingPageOverlap ? kListingPageOverlap : pageSize - 1);
}

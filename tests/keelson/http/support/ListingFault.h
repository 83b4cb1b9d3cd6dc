#pragma once
// How a fake service's paged listing misbehaves, for tests of the clients'
// listers:
// - kRepeatFirstPage: every page answered, whatever continuation it was
//   asked with, is the listing's first page again, with the first page's
//   continuation, so the listing would never end;
// - kEmptyPagesForever: every page is empty and names a fresh
//   continuation, claiming more forever.
enum class ListingFault { kNone, kRepeatFirstPage, kEmptyPagesForever };

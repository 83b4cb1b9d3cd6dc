// The rule that ends a paged listing a server would keep going forever.
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/ListingProgressListener.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One page as the server would send it: the continuation it names for the following page, and how
// many entries it holds.
struct Page {
  std::string next;
  size_t entries;
  // Of an opaque continuation's page: the entries not given before (-1:
  // all of them).
  long newEntries = -1;
  // A negative count stands for "all new", so rows that do not care about repeats can leave the
  // field out; an explicit 0 means that the page brought nothing new.
  size_t fresh() const { return newEntries < 0 ? entries : static_cast<size_t>(newEntries); }
};

struct Case {
  const char* name;
  bool ordered;
  std::vector<Page> pages;
  // Pages count from 1, which leaves 0 free to mean that no page was refused.
  int failsAtPage;  // 0: every page is accepted
  const char* message;
};

}  // namespace

TEST(ListingContinuationCheckTest, RepeatedOrBackwardContinuationsEndTheListing) {
  // Five repeated pages in a row are refused. In the row of fresh tokens, page 1 is new and pages
  // 2 to 6 are not, so page 6 fails and 'g' is never offered. In the row that recovers, pages 2 to
  // 5 make a run of four, page 6 brings one new entry and resets it, and page 7 starts again at
  // one. With empty pages in between, the repeated ones are pages 3, 5, 7, 9 and 11, so the fifth
  // is page 11.
  const Case cases[] = {
      {"fresh tokens", false, {{"a", 3}, {"b", 3}, {"c", 1}}, 0, ""},
      {"the first token again", false, {{"t", 5}, {"t", 5}}, 2, "L repeats the continuation 't' at page 2"},
      {"an older token", false, {{"a", 1}, {"b", 1}, {"a", 1}}, 3, "L repeats the continuation 'a' at page 3"},
      // Opaque tokens need not grow.
      {"tokens out of order", false, {{"z", 1}, {"a", 1}}, 0, ""},
      {"growing markers", true, {{"a/1", 2}, {"a/2", 2}, {"b", 2}}, 0, ""},
      {"a marker that stays", true, {{"k", 2}, {"k", 2}},
       2, "L does not advance past 'k' at page 2 (next 'k')"},
      {"a marker that goes back", true, {{"k2", 2}, {"k1", 2}},
       2, "L does not advance past 'k2' at page 2 (next 'k1')"},
      // Markers compare as bytes: "\xc3\xa9" (UTF-8) sorts after "z".
      {"a marker past ASCII", true, {{"z", 1}, {"\xc3\xa9", 1}}, 0, ""},
      // Fresh tokens that only bring entries already given.
      {"the first page again under fresh tokens", false,
       {{"a", 3}, {"b", 3, 0}, {"c", 3, 0}, {"d", 3, 0}, {"e", 3, 0}, {"f", 3, 0}, {"g", 3, 0}}, 6,
       "L repeats entries it already gave: 5 pages in a row brought no new entry, up to page 6 (next 'f')"},
      {"pages that overlap and move on", false, {{"a", 3}, {"b", 3, 1}, {"c", 3, 0}, {"d", 3, 2}, {"e", 2, 1}}, 0,
       ""},
      {"a few repeated pages, then new entries", false,
       {{"a", 3}, {"b", 3, 0}, {"c", 3, 0}, {"d", 3, 0}, {"e", 3, 0}, {"f", 3, 1}, {"g", 3, 0}}, 0, ""},
      // Empty pages neither break a run of repeated ones nor count in it.
      {"repeated pages between empty ones", false,
       {{"a", 3}, {"b", 0}, {"c", 3, 0}, {"d", 0}, {"e", 3, 0}, {"f", 0}, {"g", 3, 0}, {"h", 0}, {"i", 3, 0},
        {"j", 0}, {"k", 3, 0}},
       11, "L repeats entries it already gave: 5 pages in a row brought no new entry, up to page 11 (next 'k')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingContinuationCheck check("TestDomain", "L");
    int failedAt = 0;
    Error error;
    for (const Page& page : c.pages) {
      // Ordered listings need no count of new entries: a marker that must grow already rules out
      // going over the same entries again.
      const bool ok = c.ordered ? check.acceptOrderedPage(page.next, page.entries, &error)
                                : check.acceptPage(page.next, page.entries, page.fresh(), &error);
      if (!ok) {
        // The refused page is itself counted, so pages() is its number: for the tokens 't', 't' it
        // gives 2.
        failedAt = check.pages();
        break;
      }
    }
    // This also catches a refusal in a row that expects none, since failedAt would then be above
    // 0.
    EXPECT_EQ(failedAt, c.failsAtPage);
    if (c.failsAtPage) {
      EXPECT_EQ(error.domain(), "TestDomain");
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.description(), c.message);
    }
  }
}

TEST(ListingContinuationCheckTest, ALongRunOfEmptyPagesEndsTheListingAndEntriesResetTheRun) {
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    ListingContinuationCheck check("TestDomain", "L");
    auto accept = [&](int page, size_t entries, Error* error) {
      // Adding 100000 keeps the numbers equally wide, so that byte order follows page order.
      // Without it "p10" would sort before "p9" and the ordered check would refuse the page for
      // going back.
      const std::string next = "p" + std::to_string(100000 + page);
      return ordered ? check.acceptOrderedPage(next, entries, error) : check.acceptPage(next, entries, entries, error);
    };
    int page = 0;
    // Runs just short of the bound, each broken by a page with an entry.
    for (int run = 0; run < 3; ++run) {
      // With a bound of N, each run is N - 1 empty pages and one page with an entry, so the three
      // runs use 3 * N pages without a refusal.
      for (int i = 0; i < bound - 1; ++i) ASSERT_TRUE(accept(++page, 0, nullptr)) << page;
      ASSERT_TRUE(accept(++page, 1, nullptr));
    }
    Error error;
    int failedAt = 0;
    // The five extra turns end the loop even if no page is refused; failedAt then stays 0 and the
    // expectation below reports it.
    for (int i = 0; i < bound + 5 && !failedAt; ++i) {
      if (!accept(++page, 0, &error)) failedAt = page;
    }
    // The last page with an entry was number 3 * bound, so the empty run reaches the bound exactly
    // that many pages later.
    EXPECT_EQ(failedAt, 3 * bound + bound);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), stringWithFormat("L sent %d empty pages in a row that claim more, up to page %d "
                                                    "(next 'p%d')",
                                                    bound, failedAt, 100000 + failedAt));
  }
}

TEST(ListingContinuationCheckTest, LongValuesAreShortenedInTheMessage) {
  ListingContinuationCheck check("D", "L");
  const std::string link(5000, 'x');
  ASSERT_TRUE(check.acceptPage(link, 1, 1, nullptr));
  Error error;
  // The same 5000-character value comes twice, so the second page is refused as a repeat. The
  // message quotes only the first part, with "..." to mark the cut.
  ASSERT_FALSE(check.acceptPage(link, 1, 1, &error));
  EXPECT_EQ(error.description(), "L repeats the continuation '" +
                                     link.substr(0, ListingContinuationCheck::kMaxValueLengthInMessage) +
                                     "...' at page 2");
}

TEST(ListingContinuationCheckTest, ALongRunOfPagesWithoutNewEntriesEndsTheListingWhateverTheyHold) {
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  ListingContinuationCheck check("TestDomain", "L");
  int page = 0;
  auto accept = [&](size_t entries, size_t fresh, Error* error) {
    return check.acceptPage("p" + std::to_string(++page), entries, fresh, error);
  };
  ASSERT_TRUE(accept(10, 10, nullptr));
  // Stops one short of the limit for repeated pages, so that rule does not fire. The empty pages
  // that follow do not count towards it.
  for (int i = 0; i < ListingContinuationCheck::kMaxRepeatedPagesInARow - 1; ++i) ASSERT_TRUE(accept(10, 0, nullptr));
  Error error;
  int failedAt = 0;
  while (!failedAt && page < 3 * bound) {
    if (!accept(0, 0, &error)) failedAt = page;
  }
  // Page 1 had new entries, so the run starts at page 2 and reaches the bound at page 1 + bound.
  // It mixes repeated and empty pages, so neither of the narrower rules ends it first: the empty
  // pages alone are still below their bound.
  EXPECT_EQ(failedAt, 1 + bound);
  EXPECT_EQ(error.description(),
            stringWithFormat("L sent %d pages in a row that claim more but bring no new entry, up to page %d "
                             "(next 'p%d')",
                             bound, failedAt, failedAt));
}

namespace {

// Keeps what it is told for later comparison, and can play a user who cancels. The elapsed time is
// only checked for not being negative, as its value varies between runs.
class RecordingListener : public ListingProgressListener {
 public:
  bool listingDidReceivePage(const std::string& listingName, int pages, uint64_t entries, double seconds,
                             Error* error) override {
    calls.push_back({listingName, pages, entries});
    EXPECT_GE(seconds, 0);
    // The current call is already recorded, so stopAt = 3 lets two pages through and refuses the
    // third call.
    if (static_cast<int>(calls.size()) < stopAt) return true;
    setError(error, Error("ListenerDomain", -7, "cancel requested"));
    return false;
  }
  struct Call {
    std::string listingName;
    int pages;
    uint64_t entries;
  };
  std::vector<Call> calls;
  int stopAt = 1000;
};

}  // namespace

TEST(ListingContinuationCheckTest, TheListenerHearsOfEveryAcceptedPageAndCanEndTheListing) {
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    RecordingListener listener;
    listener.stopAt = 3;
    ListingContinuationCheck check("TestDomain", "L", &listener);
    auto accept = [&](const std::string& next, size_t entries, size_t fresh, Error* error) {
      return ordered ? check.acceptOrderedPage(next, entries, error) : check.acceptPage(next, entries, fresh, error);
    };
    ASSERT_TRUE(accept("a", 4, 4, nullptr));
    ASSERT_TRUE(accept("b", 4, 1, nullptr));
    // A page the check refuses is not told.
    Error refused;
    // 'a' is refused in both modes: as a repeated token in the one, as a step back from 'b' in the
    // other.
    ASSERT_FALSE(accept("a", 4, 4, &refused));
    EXPECT_EQ(refused.domain(), "TestDomain");
    Error stopped;
    // The page itself is acceptable; the listener ends the listing, and its own error must reach
    // the caller unchanged.
    EXPECT_FALSE(accept("c", 2, 2, &stopped));
    EXPECT_EQ(stopped.domain(), "ListenerDomain");
    EXPECT_EQ(stopped.code(), -7);
    ASSERT_EQ(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls[0].listingName, "L");
    EXPECT_EQ(listener.calls[1].pages, 2);
    // Distinct entries: every entry of an ordered page is new.
    EXPECT_EQ(listener.calls[1].entries, ordered ? 8u : 5u);
    // The refused page takes number 3 although the listener never heard of it, so its third call
    // is for page 4.
    EXPECT_EQ(listener.calls[2].pages, 4);
    // The refused page adds no entries: ordered pages give 4 + 4 + 2 = 10, opaque ones 4 + 1 + 2 =
    // 7.
    EXPECT_EQ(listener.calls[2].entries, ordered ? 10u : 7u);
  }
}

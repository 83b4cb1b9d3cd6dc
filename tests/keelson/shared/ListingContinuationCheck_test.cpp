// The rule that ends a paged listing a server would keep going forever.
#include "keelson/shared/ListingContinuationCheck.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Page {
  std::string next;
  size_t entries;
};

struct Case {
  const char* name;
  bool ordered;
  std::vector<Page> pages;
  int failsAtPage;  // 0: every page is accepted
  const char* message;
};

}  // namespace

TEST(ListingContinuationCheckTest, RepeatedOrBackwardContinuationsEndTheListing) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingContinuationCheck check("TestDomain", "L");
    int failedAt = 0;
    Error error;
    for (const Page& page : c.pages) {
      const bool ok = c.ordered ? check.acceptOrderedPage(page.next, page.entries, &error)
                                : check.acceptPage(page.next, page.entries, &error);
      if (!ok) {
        failedAt = check.pages();
        break;
      }
    }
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
      const std::string next = "p" + std::to_string(100000 + page);
      return ordered ? check.acceptOrderedPage(next, entries, error) : check.acceptPage(next, entries, error);
    };
    int page = 0;
    // Runs just short of the bound, each broken by a page with an entry.
    for (int run = 0; run < 3; ++run) {
      for (int i = 0; i < bound - 1; ++i) ASSERT_TRUE(accept(++page, 0, nullptr)) << page;
      ASSERT_TRUE(accept(++page, 1, nullptr));
    }
    Error error;
    int failedAt = 0;
    for (int i = 0; i < bound + 5 && !failedAt; ++i) {
      if (!accept(++page, 0, &error)) failedAt = page;
    }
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
  ASSERT_TRUE(check.acceptPage(link, 1, nullptr));
  Error error;
  ASSERT_FALSE(check.acceptPage(link, 1, &error));
  EXPECT_EQ(error.description(), "L repeats the continuation '" +
                                     link.substr(0, ListingContinuationCheck::kMaxValueLengthInMessage) +
                                     "...' at page 2");
}

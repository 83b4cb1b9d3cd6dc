#pragma once
// The table test that every client's lister runs against its fake's
// ListingFault modes: with the fault set, the listing fails with -1 in the
// client's domain, its message begins with the case's text (the listing,
// the page and the repeated value), and it took exactly the case's number
// of requests. Beside it, the modes in which a listing still reads whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"
#include "keelson/http/support/ListingFault.h"

struct ListingFaultCase {
  ListingFault fault;
  size_t requests;
  std::string text;
};

// `setFault(fault)` puts the fake into a mode, `requests()` counts the
// listing requests the fake has had, `list(&error)` runs one listing and
// answers whether it succeeded.
template <typename SetFault, typename Requests, typename List>
void expectListingFaultsFail(const std::vector<ListingFaultCase>& cases, const std::string& domain,
                             SetFault setFault, Requests requests, List list) {
  for (const ListingFaultCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    setFault(c.fault);
    const size_t before = requests();
    Error error;
    EXPECT_FALSE(list(&error));
    EXPECT_EQ(error.domain(), domain);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description().substr(0, c.text.size()), c.text) << error.description();
    EXPECT_EQ(requests() - before, c.requests);
  }
  setFault(ListingFault::kNone);
}

// The listings that end by themselves and read whole: without a fault and
// with pages that overlap, `list(&error)` gives exactly the names
// `expected` (none when it fails).
template <typename SetFault, typename List>
void expectListingsReadWhole(const std::set<std::string>& expected, SetFault setFault, List list) {
  for (ListingFault fault : {ListingFault::kNone, ListingFault::kOverlappingPages}) {
    SCOPED_TRACE(static_cast<int>(fault));
    setFault(fault);
    Error error;
    std::optional<std::set<std::string>> names = list(&error);
    ASSERT_TRUE(names) << error.fullDescription();
    EXPECT_EQ(*names, expected);
  }
  setFault(ListingFault::kNone);
}

// The names of a listing's result.
template <typename Items>
std::optional<std::set<std::string>> namesOf(const std::optional<Items>& items) {
  if (!items) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [name, item] : *items) names.insert(name);
  return names;
}

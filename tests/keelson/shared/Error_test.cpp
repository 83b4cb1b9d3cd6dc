/*
 * Checks the error value: a domain, a code and an ordered list of keyed entries, where the
 * description is itself one of the entries. It covers replacing, reading and nesting entries, and
 * reporting through an optional out pointer.
 */
#include "keelson/shared/Error.h"

#include <gtest/gtest.h>

TEST(Error, DescriptionIsAnOrderedEntry) {
  Error e = Error::make("TestErrorDomain", -2, "missing %@", "thing");
  EXPECT_EQ(e.domain(), "TestErrorDomain");
  EXPECT_EQ(e.code(), -2);
  EXPECT_EQ(e.description(), "missing thing");
  ASSERT_EQ(e.entries().size(), 1u);
  EXPECT_EQ(e.entries()[0].key, "NSLocalizedDescription");

  e.setEntry("HTTPStatusCode", int64_t{404});
  e.setEntry("NSLocalizedDescription", std::string("replaced"));
  // Setting an existing key replaces its value in place, so the count stays at 2 and the
  // description remains first.
  ASSERT_EQ(e.entries().size(), 2u);
  EXPECT_EQ(e.entries()[0].key, "NSLocalizedDescription");
  EXPECT_EQ(e.description(), "replaced");
  EXPECT_EQ(e.integerEntry("HTTPStatusCode"), 404);
  // Typed reads do not convert: an integer entry read as a string gives nothing.
  EXPECT_EQ(e.stringEntry("HTTPStatusCode"), std::nullopt);
}

TEST(Error, AbsentDescriptionAndNesting) {
  Error e("D", 1, std::optional<std::string>());
  EXPECT_EQ(e.description(), "(missing description)");
  Error outer("Outer", 2, std::string("outer"));
  outer.setEntry("underlying", std::make_shared<const Error>(e));
  Error copy = outer;
  EXPECT_EQ(copy, outer);
  EXPECT_NE(outer.fullDescription().find("(missing description)"), std::string::npos);
  // An error with no entries gets a generic sentence built from domain and code, unlike one made
  // with an absent description.
  Error noEntries("D", 5, std::vector<ErrorEntry>{});
  EXPECT_EQ(noEntries.description(), "The operation couldn't be completed. (D error 5.)");
}

TEST(Error, SetErrorToleratesNull) {
  setError(nullptr, Error("D", 1, std::string("x")));
  Error out;
  EXPECT_TRUE(out.isEmpty());
  setError(&out, Error("D", 1, std::string("x")));
  EXPECT_FALSE(out.isEmpty());
}

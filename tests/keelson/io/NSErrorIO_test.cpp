// Error records: layout, nested errors, the description rules and the
// failure texts of the reader.
#include <gtest/gtest.h>

#include <cmath>

#include "keelson/io/DoubleIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/NSErrorIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/io/support/IOTestSupport.h"

using iotest::hex;
using iotest::reader;
using iotest::toHex;

namespace {

// Also checks that reading uses up exactly the bytes that were written, since leftovers would
// shift whatever follows in a stream. A failed read gives back an empty optional, which callers
// must test before using it.
std::optional<Error> roundTrip(const Error& e) {
  Data d;
  NSErrorIO::write(&e, d);
  auto r = reader(d);
  std::optional<Error> back;
  Error err;
  EXPECT_TRUE(NSErrorIO::read(&back, *r, &err)) << err.description();
  EXPECT_EQ(r->remainingLength(), 0u);
  return back;
}

TEST(NSErrorIO, AbsentErrorIsOneZeroByte) {
  Data d;
  NSErrorIO::write(nullptr, d);
  EXPECT_EQ(toHex(d), "00");
  auto r = reader(d);
  // The result starts out filled, so the reader has to clear it; leaving it alone would not pass.
  std::optional<Error> back = Error("x", 1, "y");
  ASSERT_TRUE(NSErrorIO::read(&back, *r, nullptr));
  EXPECT_FALSE(back.has_value());
}

TEST(NSErrorIO, LayoutOfASimpleError) {
  Error e("D", -2, "hi");
  Data d;
  NSErrorIO::write(&e, d);
  // The record is a presence byte, domain, 64-bit code and description, then the entries, each a
  // key, a 32-bit type and a value. A zero byte in the place of the next key ends them. The
  // description appears twice, as a field and as the entry NSLocalizedDescription.
  Data expected = hex("01");
  StringIO::write("D", expected);
  IntegerIO::writeInt64(-2, expected);
  StringIO::write("hi", expected);
  StringIO::write("NSLocalizedDescription", expected);
  IntegerIO::writeInt32(1, expected);
  StringIO::write("hi", expected);
  expected.push_back(0);
  EXPECT_EQ(toHex(d), toHex(expected));

  // The stream writer hands over the same bytes.
  Data target;
  BufferedOutputStream bos(&target);
  ASSERT_TRUE(NSErrorIO::write(&e, bos, nullptr));
  // The stream buffers, so the target is complete only after the flush.
  ASSERT_TRUE(bos.flush(nullptr));
  EXPECT_EQ(target, d);
}

TEST(NSErrorIO, EntryTypesByValueKind) {
  Error e("D", 1, "desc");
  e.setEntry("int", int64_t(3));
  // A double without a fraction is written as type 2, the integer type, and so comes back as the
  // integer 4. The kind of such a value does not survive a round trip.
  e.setEntry("integralDouble", 4.0);
  e.setEntry("fraction", 2.5);
  e.setEntry("nan", std::nan(""));
  e.setEntry("url", *URL::create("https://example.com/a?b=c"));
  Data d;
  NSErrorIO::write(&e, d);

  // Entries are expected in the order they were set, with the description first. Sorted keys would
  // put "fraction" ahead of "int".
  Data expected = hex("01");
  StringIO::write("D", expected);
  IntegerIO::writeInt64(1, expected);
  StringIO::write("desc", expected);
  StringIO::write("NSLocalizedDescription", expected);
  IntegerIO::writeInt32(1, expected);
  StringIO::write("desc", expected);
  StringIO::write("int", expected);
  IntegerIO::writeInt32(2, expected);
  IntegerIO::writeInt64(3, expected);
  StringIO::write("integralDouble", expected);
  IntegerIO::writeInt32(2, expected);
  IntegerIO::writeInt64(4, expected);
  StringIO::write("fraction", expected);
  IntegerIO::writeInt32(3, expected);
  // A double with a fraction travels as text with six decimals, so 2.5 becomes "2.500000".
  StringIO::write("2.500000", expected);
  StringIO::write("nan", expected);
  IntegerIO::writeInt32(3, expected);
  DoubleIO::write(std::nan(""), expected);
  StringIO::write("url", expected);
  IntegerIO::writeInt32(4, expected);
  StringIO::write("https://example.com/a?b=c", expected);
  expected.push_back(0);
  EXPECT_EQ(toHex(d), toHex(expected));

  auto back = roundTrip(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->integerEntry("int"), 3);
  EXPECT_EQ(back->integerEntry("integralDouble"), 4);
  ASSERT_NE(back->entry("fraction"), nullptr);
  EXPECT_EQ(std::get<double>(*back->entry("fraction")), 2.5);
  // NaN is not equal to itself, so it needs isnan where the other values are compared directly.
  EXPECT_TRUE(std::isnan(std::get<double>(*back->entry("nan"))));
  EXPECT_EQ(std::get<URL>(*back->entry("url")).absoluteString(), "https://example.com/a?b=c");
}

TEST(NSErrorIO, NestedErrorsRoundTrip) {
  auto inner = std::make_shared<Error>("UnixErrorDomain", 2, "failed to open /x: No such file or directory");
  inner->setEntry("path", std::string("/x"));
  auto middle = std::make_shared<Error>("RepoErrorDomain", -2, "not found");
  // The conversion to a pointer to const stores exactly the type that get_if asks for below;
  // get_if matches the stored type and does not convert.
  middle->setEntry("NSUnderlyingError", std::shared_ptr<const Error>(inner));
  Error outer("RetrieverErrorDomain", -1, "restore failed");
  outer.setEntry("NSUnderlyingError", std::shared_ptr<const Error>(middle));
  outer.setEntry("count", int64_t(-7));

  auto back = roundTrip(outer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, outer);
  // The chain is also walked by hand, so the test does not rest on the equality operator of Error
  // alone.
  auto* m = std::get_if<std::shared_ptr<const Error>>(back->entry("NSUnderlyingError"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->domain(), "RepoErrorDomain");
  auto* i = std::get_if<std::shared_ptr<const Error>>((*m)->entry("NSUnderlyingError"));
  ASSERT_TRUE(i && *i);
  EXPECT_EQ((*i)->description(), "failed to open /x: No such file or directory");
  EXPECT_EQ((*i)->stringEntry("path"), "/x");
}

// Builds a record by hand: domain, code, description, then raw entry bytes.
Data record(const std::optional<std::string>& domain, int64_t code, const std::optional<std::string>& desc,
            const Data& entries) {
  Data d = hex("01");
  StringIO::write(domain, d);
  IntegerIO::writeInt64(code, d);
  StringIO::write(desc, d);
  d.insert(d.end(), entries.begin(), entries.end());
  // Ends the list of entries. The bytes before it go in unchecked, so tests can build records the
  // writer would not produce, such as one without a domain.
  d.push_back(0);
  return d;
}

TEST(NSErrorIO, DescriptionRules) {
  // The field failure is used only where ok is false and description only where it is true; the
  // other one is null and must not be compared.
  struct Case {
    const char* name;
    std::optional<std::string> domain;
    std::optional<std::string> desc;
    Data entries;
    bool ok;
    const char* failure;
    const char* description;
  };
  Data descEntry;
  StringIO::write("NSLocalizedDescription", descEntry);
  IntegerIO::writeInt32(1, descEntry);
  StringIO::write("from entry", descEntry);
  std::vector<Case> cases = {
      {"field only", "D", "from field", {}, true, nullptr, "from field"},
      {"entry only", "D", std::nullopt, descEntry, true, nullptr, "from entry"},
      {"entry replaces field", "D", "from field", descEntry, true, nullptr, "from entry"},
      {"neither", "D", std::nullopt, {}, false, "nil description", nullptr},
      {"no domain", std::nullopt, "x", {}, false, "nil domain", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reader(record(c.domain, 9, c.desc, c.entries));
    std::optional<Error> back;
    Error e;
    bool ok = NSErrorIO::read(&back, *r, &e);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      ASSERT_TRUE(back);
      EXPECT_EQ(back->description(), c.description);
      // There is one entry in each good case: the field alone also becomes an entry, and an entry
      // that replaces the field does not add a second.
      EXPECT_EQ(back->entries().size(), 1u);
    } else {
      EXPECT_FALSE(back);
      EXPECT_EQ(e.domain(), "NSErrorIOErrorDomain");
      EXPECT_EQ(e.code(), -1);
      EXPECT_EQ(e.description(), c.failure);
    }
    // Without an out-parameter the record is only consumed.
    auto r2 = reader(record(c.domain, 9, c.desc, c.entries));
    // This holds for the two bad records as well: a missing domain or description is an error only
    // when the caller wants the result. The bytes are consumed either way, so the stream stands at
    // the next item.
    EXPECT_TRUE(NSErrorIO::read(nullptr, *r2, nullptr));
    EXPECT_EQ(r2->remainingLength(), 0u);
  }
}

TEST(NSErrorIO, UnknownTypesAndAbsentValuesAreSkipped) {
  Data entries;
  StringIO::write("odd", entries);
  IntegerIO::writeInt32(9, entries);  // unknown type: no value bytes follow
  StringIO::write("noString", entries);
  IntegerIO::writeInt32(1, entries);
  StringIO::write(std::nullopt, entries);
  StringIO::write("badURL", entries);
  IntegerIO::writeInt32(4, entries);
  // This string cannot be made into a URL, so the entry is dropped while its bytes are still
  // consumed.
  StringIO::write("no scheme here", entries);
  StringIO::write("noError", entries);
  IntegerIO::writeInt32(5, entries);
  // A zero presence byte is a nested error that is absent, the same byte a null error gives at the
  // top level.
  entries.push_back(0);
  // This good entry comes last on purpose: it reads correctly only if each skipped entry before it
  // consumed exactly its own bytes.
  StringIO::write("kept", entries);
  IntegerIO::writeInt32(2, entries);
  IntegerIO::writeInt64(42, entries);
  auto r = reader(record("D", 1, "d", entries));
  std::optional<Error> back;
  Error e;
  ASSERT_TRUE(NSErrorIO::read(&back, *r, &e)) << e.description();
  ASSERT_TRUE(back);
  // The two are "kept" and the NSLocalizedDescription entry made from the description field "d".
  ASSERT_EQ(back->entries().size(), 2u);
  EXPECT_EQ(back->integerEntry("kept"), 42);
}

TEST(NSErrorIO, TruncationAtEachFieldFails) {
  auto inner = std::make_shared<const Error>("In", 2, "inner");
  Error e("D", -3, "outer");
  e.setEntry("u", std::shared_ptr<const Error>(inner));
  e.setEntry("d", 0.5);
  Data d;
  NSErrorIO::write(&e, d);
  // Tries each proper prefix, from no bytes to all but the last. The longest lacks only the
  // closing zero byte and must fail too. As the record holds a nested error, some cuts fall inside
  // that one.
  for (size_t len = 0; len < d.size(); ++len) {
    SCOPED_TRACE(len);
    auto r = reader(Data(d.begin(), d.begin() + static_cast<ptrdiff_t>(len)));
    std::optional<Error> back;
    Error err;
    EXPECT_FALSE(NSErrorIO::read(&back, *r, &err));
    EXPECT_FALSE(back);
    // The reader passes on the stream's own error unchanged. Its own complaints, such as a missing
    // description, use code -1 in another domain.
    EXPECT_EQ(err.code(), -4);
    EXPECT_EQ(err.domain(), "BufferedInputStreamErrorDomain");
  }
}

TEST(NSErrorIO, DeepNestingFailsInsteadOfExhaustingTheStack) {
  Data d;
  // Each round writes one record up to the type of its only entry, 5 for a nested error, so the
  // next round's record becomes that entry's value. No level is ever closed.
  for (int i = 0; i < 100000; ++i) {
    d.push_back(1);
    StringIO::write("D", d);
    IntegerIO::writeInt64(1, d);
    StringIO::write("x", d);
    StringIO::write("k", d);
    IntegerIO::writeInt32(5, d);
  }
  auto r = reader(d);
  std::optional<Error> back;
  Error err;
  EXPECT_FALSE(NSErrorIO::read(&back, *r, &err));
  // The domain is what proves the depth limit. The data is cut off at its innermost level, so a
  // reader that went all the way down would report the stream's domain, as in the truncation test.
  EXPECT_EQ(err.domain(), "NSErrorIOErrorDomain");
}

}  // namespace

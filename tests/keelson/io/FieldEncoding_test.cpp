// Byte layouts, limits and failure texts of the integer, Boolean, string,
// data, date and double fields.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DataIO.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/DateIO.h"
#include "keelson/io/DoubleIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/io/support/IOTestSupport.h"

using iotest::hex;
using iotest::reader;
using iotest::toHex;

// Largest single allocation made while a test watches, to show that a count
// read from the bytes is never used to size a buffer up front.
static size_t gLargestAllocation = 0;
// Off except while an AllocationWatch lives, so allocations made by the framework or other tests
// do not count. Neither variable is synchronised, so a watch belongs in a test that allocates from
// one thread.
static bool gWatchAllocations = false;

// Replaces the allocator of the whole test program. A request for 0 bytes becomes 1, because
// malloc(0) may return null while operator new has to return a usable pointer or throw. Only the
// largest single request is recorded, not the sum.
void* operator new(size_t n) {
  if (gWatchAllocations && n > gLargestAllocation) gLargestAllocation = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line, so that the compiler pairs each delete of the test with
// the operator new above rather than with the free() inside.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form in place of the one above, so both must hand the pointer
// to free() to match the malloc() in operator new.
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Clears the peak and watches until the end of the scope. The peak stays readable afterwards.
// Watches must not be nested, since an inner one would reset the peak and its end would switch off
// the outer one.
struct AllocationWatch {
  AllocationWatch() {
    gLargestAllocation = 0;
    gWatchAllocations = true;
  }
  ~AllocationWatch() { gWatchAllocations = false; }
};

// One value with both ways of writing it, which must agree on the bytes. The expected bytes are
// compared as text, so they have to be lower-case pairs with single spaces, as toHex prints them.
struct LayoutCase {
  const char* name;
  std::function<void(Data&)> append;                          // appending writer
  std::function<bool(BufferedOutputStream&, Error*)> stream;  // stream writer
  const char* bytes;
};

// Integers are big-endian and negative ones two's complement, so 258 is 01 02 at the end of eight
// bytes. A string is a presence byte, an eight-byte count and the text, and an absent one is the
// single byte 00. The count is of bytes, so the one character c3 a9 counts 2, and text ends at its
// first NUL, so five bytes with a NUL third are written as two. Data has the count but no presence
// byte.
std::vector<LayoutCase> layoutCases() {
  // A date is a presence byte and signed milliseconds: 1.5 s is 1500, or 05 dc, and -0.0019 s is
  // -1.9 ms, cut to -1, which is all ff. A double travels as a string with six decimals, so 2.5
  // becomes the eight characters "2.500000" and 1e-7 becomes "0.000000".
  return {
      {"Int32 -2", [](Data& d) { IntegerIO::writeInt32(-2, d); },
       [](BufferedOutputStream& s, Error* e) { return IntegerIO::writeInt32(-2, s, e); }, "ff ff ff fe"},
      {"UInt32 max", [](Data& d) { IntegerIO::writeUInt32(0xFFFFFFFEu, d); },
       [](BufferedOutputStream& s, Error* e) { return IntegerIO::writeUInt32(0xFFFFFFFEu, s, e); },
       "ff ff ff fe"},
      {"Int64 min", [](Data& d) { IntegerIO::writeInt64(INT64_MIN, d); },
       [](BufferedOutputStream& s, Error* e) { return IntegerIO::writeInt64(INT64_MIN, s, e); },
       "80 00 00 00 00 00 00 00"},
      {"UInt64 258", [](Data& d) { IntegerIO::writeUInt64(258, d); },
       [](BufferedOutputStream& s, Error* e) { return IntegerIO::writeUInt64(258, s, e); },
       "00 00 00 00 00 00 01 02"},
      {"true", [](Data& d) { BooleanIO::write(true, d); },
       [](BufferedOutputStream& s, Error* e) { return BooleanIO::write(true, s, e); }, "01"},
      {"false", [](Data& d) { BooleanIO::write(false, d); },
       [](BufferedOutputStream& s, Error* e) { return BooleanIO::write(false, s, e); }, "00"},
      {"string abc", [](Data& d) { StringIO::write("abc", d); },
       [](BufferedOutputStream& s, Error* e) { return StringIO::write("abc", s, e); },
       "01 00 00 00 00 00 00 00 03 61 62 63"},
      {"empty string", [](Data& d) { StringIO::write("", d); },
       [](BufferedOutputStream& s, Error* e) { return StringIO::write("", s, e); },
       "01 00 00 00 00 00 00 00 00"},
      {"absent string", [](Data& d) { StringIO::write(std::nullopt, d); },
       [](BufferedOutputStream& s, Error* e) { return StringIO::write(std::nullopt, s, e); }, "00"},
      {"string cut at NUL", [](Data& d) { StringIO::write(std::string("ab\0cd", 5), d); },
       [](BufferedOutputStream& s, Error* e) { return StringIO::write(std::string("ab\0cd", 5), s, e); },
       "01 00 00 00 00 00 00 00 02 61 62"},
      {"UTF-8 string", [](Data& d) { StringIO::write("\xc3\xa9", d); },
       [](BufferedOutputStream& s, Error* e) { return StringIO::write("\xc3\xa9", s, e); },
       "01 00 00 00 00 00 00 00 02 c3 a9"},
      {"data", [](Data& d) { DataIO::write(Data{9, 8}, d); },
       [](BufferedOutputStream& s, Error* e) { return DataIO::write(Data{9, 8}, s, e); },
       "00 00 00 00 00 00 00 02 09 08"},
      {"empty data", [](Data& d) { DataIO::write(Data{}, d); },
       [](BufferedOutputStream& s, Error* e) { return DataIO::write(Data{}, s, e); },
       "00 00 00 00 00 00 00 00"},
      {"date +1.5s", [](Data& d) { DateIO::write(Date(1.5), d); },
       [](BufferedOutputStream& s, Error* e) { return DateIO::write(Date(1.5), s, e); },
       "01 00 00 00 00 00 00 05 dc"},
      {"date -1.5s", [](Data& d) { DateIO::write(Date(-1.5), d); },
       [](BufferedOutputStream& s, Error* e) { return DateIO::write(Date(-1.5), s, e); },
       "01 ff ff ff ff ff ff fa 24"},
      {"date truncated toward zero", [](Data& d) { DateIO::write(Date(-0.0019), d); },
       [](BufferedOutputStream& s, Error* e) { return DateIO::write(Date(-0.0019), s, e); },
       "01 ff ff ff ff ff ff ff ff"},
      {"absent date", [](Data& d) { DateIO::write(std::nullopt, d); },
       [](BufferedOutputStream& s, Error* e) { return DateIO::write(std::nullopt, s, e); }, "00"},
      {"double 2.5", [](Data& d) { DoubleIO::write(2.5, d); },
       [](BufferedOutputStream& s, Error* e) { return DoubleIO::write(2.5, s, e); },
       "01 00 00 00 00 00 00 00 08 32 2e 35 30 30 30 30 30"},
      {"double 1e-7", [](Data& d) { DoubleIO::write(0.0000001, d); },
       [](BufferedOutputStream& s, Error* e) { return DoubleIO::write(0.0000001, s, e); },
       "01 00 00 00 00 00 00 00 08 30 2e 30 30 30 30 30 30"},
  };
}

TEST(FieldEncoding, AppendingAndStreamWritersProduceTheLayout) {
  for (const auto& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    Data appended{0xAA};  // appending keeps what was there
    c.append(appended);
    EXPECT_EQ(toHex(appended), toHex(Data{0xAA}) + " " + c.bytes);

    Data target;
    BufferedOutputStream bos(&target);
    Error e;
    ASSERT_TRUE(c.stream(bos, &e));
    // The stream writer holds bytes back in its buffer, so the target is complete only after the
    // flush.
    ASSERT_TRUE(bos.flush(&e));
    EXPECT_EQ(toHex(target), c.bytes);
  }
}

TEST(FieldEncoding, IntegersReadBack) {
  // The same four bytes come twice, read first as signed (-2) and then as unsigned (4294967294).
  // All fields share one reader, so a read that took the wrong number of bytes would spoil the
  // ones after it.
  auto r = reader(hex("ff ff ff fe  ff ff ff fe  80 00 00 00 00 00 00 00  00 00 00 00 00 00 01 02"));
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  ASSERT_TRUE(IntegerIO::readInt32(&i32, *r, nullptr));
  ASSERT_TRUE(IntegerIO::readUInt32(&u32, *r, nullptr));
  ASSERT_TRUE(IntegerIO::readInt64(&i64, *r, nullptr));
  ASSERT_TRUE(IntegerIO::readUInt64(&u64, *r, nullptr));
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(u32, 4294967294u);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(u64, 258u);
}

TEST(FieldEncoding, AnyNonZeroByteIsTrue) {
  auto r = reader(hex("02 00 ff"));
  // Each variable starts as the opposite of what is expected, so a read that leaves it unset is
  // noticed.
  bool a = false, b = true, c = false;
  ASSERT_TRUE(BooleanIO::read(&a, *r, nullptr));
  ASSERT_TRUE(BooleanIO::read(&b, *r, nullptr));
  ASSERT_TRUE(BooleanIO::read(&c, *r, nullptr));
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

TEST(FieldEncoding, StringsReadBack) {
  auto r = reader(hex("01 0000000000000003 616263  01 0000000000000000  00"));
  std::optional<std::string> s;
  ASSERT_TRUE(StringIO::read(&s, *r, nullptr));
  EXPECT_EQ(s, std::optional<std::string>("abc"));
  ASSERT_TRUE(StringIO::read(&s, *r, nullptr));
  EXPECT_EQ(s, std::optional<std::string>(""));
  // The old value has to be cleared by an absent field, not merely left in place.
  s = "x";
  ASSERT_TRUE(StringIO::read(&s, *r, nullptr));
  EXPECT_FALSE(s.has_value());
}

TEST(FieldEncoding, InvalidUTF8ReadsAsAbsentAndTheReadGoesOn) {
  // C3 28 (bad continuation), an overlong "/", a surrogate, then a good string.
  auto r = reader(hex("01 0000000000000002 c328  01 0000000000000002 c0af  01 0000000000000003 eda080"
                      "  01 0000000000000001 7a"));
  // Bad text is not an error: the read succeeds, the error stays empty and the old "x" is replaced
  // by an absent value. The reader must still consume the full counted text, or the next field
  // would start in the wrong place and the final "z" would be lost.
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> s = "x";
    Error e;
    ASSERT_TRUE(StringIO::read(&s, *r, &e));
    EXPECT_FALSE(s.has_value()) << i;
    EXPECT_TRUE(e.isEmpty());
  }
  std::optional<std::string> s;
  ASSERT_TRUE(StringIO::read(&s, *r, nullptr));
  EXPECT_EQ(s, std::optional<std::string>("z"));
}

// A data field has no presence byte, so a count of 0 is the only way to write nothing, and the
// reader cannot tell absent from empty.
TEST(FieldEncoding, AbsentAndEmptyDataBothReadAsEmpty) {
  Data d;
  DataIO::write(Data{}, d);
  EXPECT_EQ(toHex(d), "00 00 00 00 00 00 00 00");
  auto r = reader(hex("0000000000000000  0000000000000003 010203"));
  // Starts with a byte in it, to show that a count of 0 empties the caller's buffer.
  Data out{1};
  ASSERT_TRUE(DataIO::read(&out, *r, nullptr));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(DataIO::read(&out, *r, nullptr));
  EXPECT_EQ(out, (Data{1, 2, 3}));
}

TEST(FieldEncoding, DatesReadBackToTheMillisecond) {
  Data d;
  DateIO::write(Date(1.5), d);
  DateIO::write(Date(-1.5), d);
  // This is 1234567.89 ms. Truncation keeps 1234567, where rounding would give 1234568, so it
  // reads back as 1234.567.
  DateIO::write(Date(1234.56789), d);
  DateIO::write(std::nullopt, d);
  auto r = reader(d);
  std::optional<Date> v;
  ASSERT_TRUE(DateIO::read(&v, *r, nullptr));
  EXPECT_EQ(v->timeIntervalSince1970(), 1.5);
  ASSERT_TRUE(DateIO::read(&v, *r, nullptr));
  EXPECT_EQ(v->timeIntervalSince1970(), -1.5);
  ASSERT_TRUE(DateIO::read(&v, *r, nullptr));
  EXPECT_DOUBLE_EQ(v->timeIntervalSince1970(), 1234.567);
  ASSERT_TRUE(DateIO::read(&v, *r, nullptr));
  EXPECT_FALSE(v.has_value());
}

TEST(FieldEncoding, DoublesReadAsStrtodWouldInTheCLocale) {
  Data d;
  DoubleIO::write(2.5, d);
  DoubleIO::write(0.0000001, d);
  // A double field has the layout of a string, so StringIO can plant any text in it. Text without
  // a leading number reads as 0 and still succeeds. In the next one the leading blanks are skipped
  // and the "xyz" after the number is ignored.
  StringIO::write("abc", d);
  StringIO::write("  -12.25xyz", d);
  auto r = reader(d);
  double v = -1;
  ASSERT_TRUE(DoubleIO::read(&v, *r, nullptr));
  EXPECT_EQ(v, 2.5);
  ASSERT_TRUE(DoubleIO::read(&v, *r, nullptr));
  EXPECT_EQ(v, 0.0);
  Error e;
  ASSERT_TRUE(DoubleIO::read(&v, *r, &e));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(e.isEmpty());
  ASSERT_TRUE(DoubleIO::read(&v, *r, nullptr));
  EXPECT_EQ(v, -12.25);
}

// A process locale with a decimal comma changes neither the text written
// nor the number read. The locale is built into a temporary folder, since
// the machine may have none installed.
TEST(FieldEncoding, DoublesIgnoreTheProcessLocale) {
  char dir[] = "/tmp/kiv_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // glibc looks for locales in the folder named by LOCPATH, so this must be set before setlocale
  // is called.
  setenv("LOCPATH", dir, 1);
  if (rc != 0 || !setlocale(LC_ALL, "de_DE.UTF-8")) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma could be built";
  }
  Data d;
  DoubleIO::write(2.5, d);
  // The stored text has a decimal point. A conversion that followed the comma locale would stop at
  // the point and give 3.
  StringIO::write("3.75", d);
  auto r = reader(d);
  double a = 0, b = 0;
  // The results are only gathered here. A failing ASSERT returns from the test at once, so the
  // locale and LOCPATH are put back first, or later tests would run with a decimal comma.
  bool ok = DoubleIO::read(&a, *r, nullptr) && DoubleIO::read(&b, *r, nullptr);
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_TRUE(ok);
  // The first field is 1 presence byte, 8 count bytes and 8 characters. Those 17 bytes print as 17
  // pairs and 16 spaces, 50 characters in all.
  EXPECT_EQ(toHex(d).substr(0, 50), "01 00 00 00 00 00 00 00 08 32 2e 35 30 30 30 30 30");
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, 3.75);
}

TEST(FieldEncoding, AbsentStringInADoubleFieldFails) {
  auto r = reader(hex("00"));
  // Unlike text that is no number, an absent string is a failure, and it still sets the result,
  // from 7 to 0.
  double v = 7;
  Error e;
  EXPECT_FALSE(DoubleIO::read(&v, *r, &e));
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(e.domain(), "DoubleIOErrorDomain");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.description(), "nil string; expected a double");
}

TEST(FieldEncoding, EndOfStreamInsideAFieldNamesTheCounts) {
  auto r = reader(hex("01 02 03"));
  // A failed read sets the result to 0, so the 5 must not survive.
  int32_t v = 5;
  Error e;
  EXPECT_FALSE(IntegerIO::readInt32(&v, *r, &e));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(e.domain(), "BufferedInputStreamErrorDomain");
  EXPECT_EQ(e.code(), -4);
  EXPECT_EQ(e.description(),
            "<BufferedInputStream <DataInputStream: 3 bytes: test>> EOF after 3 of 4 bytes received");
}

TEST(FieldEncoding, TruncatedStringTextFailsWithTheCounts) {
  // The count promises five bytes and two follow. The partial text is not handed out: the old "x"
  // gives way to an absent value.
  auto r = reader(hex("01 0000000000000005 6162"));
  std::optional<std::string> s = "x";
  Error e;
  EXPECT_FALSE(StringIO::read(&s, *r, &e));
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(e.code(), -4);
  EXPECT_NE(e.description().find("EOF after 2 of 5 bytes received"), std::string::npos) << e.description();
}

// The limit itself is allowed: a count of 0x80000000 (2147483648) passes and one more is refused.
// The error codes tell the two apart, -28 for a refused count and -4 for input that ran out.
TEST(FieldEncoding, StringCountLimit) {
  {
    // 0x80000001: refused before any text byte is read.
    auto trickle = std::make_shared<iotest::TrickleInputStream>(hex("01 0000000080000001 61626364"), 100);
    // The stream is kept in a variable of its own because the expected message contains its
    // address.
    BufferedInputStream r(trickle);
    std::optional<std::string> s;
    Error e;
    EXPECT_FALSE(StringIO::read(&s, r, &e));
    EXPECT_EQ(e.domain(), "InputStreamErrorDomain");
    EXPECT_EQ(e.code(), -28);
    EXPECT_EQ(e.description(),
              "absurd string length 2147483649 in [StringIO newString:] from <BufferedInputStream "
              "<InputStream: " +
                  stringWithFormat("%p", static_cast<const void*>(trickle.get())) + ">>");
  }
  {
    // Exactly 0x80000000 is accepted: the read fails only because the bytes
    // run out, and no buffer anywhere near the claimed size was made.
    AllocationWatch watch;
    auto r = reader(hex("01 0000000080000000 616263"));
    std::optional<std::string> s;
    Error e;
    EXPECT_FALSE(StringIO::read(&s, *r, &e));
    EXPECT_EQ(e.code(), -4);
    EXPECT_NE(e.description().find("EOF after 3 of 2147483648 bytes received"), std::string::npos);
    // The bound of 4 MiB leaves room for ordinary buffers but is far below the 2 GiB that the
    // count claims.
    EXPECT_LT(gLargestAllocation, size_t(4) << 20);
  }
}

// Data has the same inclusive limit as strings, but a count above it is reported with code -1 and
// another text.
TEST(FieldEncoding, DataCountLimit) {
  AllocationWatch watch;
  {
    auto r = reader(hex("0000000080000001 0102"));
    Data d;
    Error e;
    EXPECT_FALSE(DataIO::read(&d, *r, &e));
    EXPECT_EQ(e.domain(), "InputStreamErrorDomain");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), "absurd length 2147483649 requested");
  }
  {
    auto r = reader(hex("0000000080000000 0102"));
    // The buffer starts with one byte, to show that a read that fails halfway leaves it empty and
    // without the two bytes that did arrive.
    Data d{1};
    Error e;
    EXPECT_FALSE(DataIO::read(&d, *r, &e));
    EXPECT_EQ(e.code(), -4);
    EXPECT_TRUE(d.empty());
  }
  EXPECT_LT(gLargestAllocation, size_t(4) << 20);
}

TEST(FieldEncoding, LargeDataRoundTripsThroughTheGrowingBuffer) {
  // The extra 17 bytes keep the size off any round block size, so the last piece read is a partial
  // one. The bytes follow a pattern that repeats only every 256, so most lost or misplaced pieces
  // show up in the comparison.
  Data big(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Data encoded;
  DataIO::write(big, encoded);
  auto r = reader(encoded);
  Data back;
  ASSERT_TRUE(DataIO::read(&back, *r, nullptr));
  EXPECT_EQ(back, big);
}

}  // namespace

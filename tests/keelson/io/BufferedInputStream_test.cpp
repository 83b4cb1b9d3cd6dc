// The buffered reader over in-memory bytes: exact reads, buffer bypass,
// lines, limits and the end-of-stream texts; DataInputStream slurping.
#include <gtest/gtest.h>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/FixedLengthInputStream.h"
#include "keelson/io/InputStreams.h"
#include "keelson/io/support/IOTestSupport.h"

using iotest::TrickleInputStream;

namespace {

// Each byte is its offset modulo 256, so a value shows where it came from: offset 2999 holds 183.
Data bytes(size_t n) {
  Data d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

TEST(BufferedInputStream, ReadExactlyPastTheEndNamesTheCounts) {
  BufferedInputStream r(std::make_shared<DataInputStream>(bytes(10), "ten"));
  uint8_t buf[11];
  Error e;
  // One byte more than the source has: the failure message must give both the 10 that came and the
  // 11 wanted.
  EXPECT_FALSE(r.readExactly(11, buf, &e));
  EXPECT_EQ(e.domain(), "BufferedInputStreamErrorDomain");
  EXPECT_EQ(e.code(), -4);
  EXPECT_EQ(e.description(), "<BufferedInputStream <DataInputStream: 10 bytes: ten>> EOF after 10 of 11 bytes received");
}

TEST(BufferedInputStream, ZeroCountSucceedsAtTheEnd) {
  BufferedInputStream r(std::make_shared<DataInputStream>(Data{}, "empty"));
  Error e;
  // A count of zero needs no data, so it succeeds even on an empty source and with a null
  // destination. The readByte below shows that the stream really is at its end.
  EXPECT_TRUE(r.readExactly(0, static_cast<uint8_t*>(nullptr), &e));
  auto d = r.readExactly(0, &e);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(r.readByte(&e), -1);
  EXPECT_EQ(e.description(), "<BufferedInputStream <DataInputStream: 0 bytes: empty>> EOF");
}

TEST(BufferedInputStream, AbsurdCountsFailBeforeAnyRead) {
  auto src = std::make_shared<TrickleInputStream>(bytes(100), 100);
  BufferedInputStream r(src);
  Error e;
  // 0x80000001 is 2147483649, one more than 2^31. All three forms of readExactly must refuse such
  // a count before they allocate or read, which the zero in src->reads confirms at the end.
  EXPECT_FALSE(r.readExactly(0x80000001ULL, &e));
  EXPECT_EQ(e.domain(), "InputStreamErrorDomain");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.description(), "absurd length 2147483649 requested");
  Data buffer{1, 2};
  EXPECT_FALSE(r.readExactly(UINT64_MAX, buffer, nullptr));
  uint8_t b;
  EXPECT_FALSE(r.readExactly(0x80000001ULL, &b, nullptr));
  EXPECT_EQ(src->reads, 0u);
}

TEST(BufferedInputStream, ServesBufferedBytesWithoutReadingBelow) {
  auto src = std::make_shared<TrickleInputStream>(bytes(20), 1000);
  BufferedInputStream r(src);
  uint8_t buf[100];
  ASSERT_EQ(r.read(buf, 10, nullptr), 10);
  EXPECT_EQ(src->reads, 1u);
  // The caller wanted 10 bytes, but the reader asks below for a full buffer of 4096 and so gets
  // all 20 in one read.
  EXPECT_EQ(src->lastRequest, 4096u);
  // 10 unread bytes are buffered: a request of 100 gets exactly those.
  ASSERT_EQ(r.read(buf, 100, nullptr), 10);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(src->reads, 1u);
  EXPECT_EQ(r.bytesReceived(), 20u);
  EXPECT_EQ(r.read(buf, 100, nullptr), 0);
}

TEST(BufferedInputStream, LargeRequestOnAnEmptyBufferGoesStraightBelow) {
  auto src = std::make_shared<TrickleInputStream>(bytes(6000), 10000);
  BufferedInputStream r(src);
  Data buf(5000);
  // 5000 is more than the 4096-byte buffer holds, so the request is passed down unchanged, as
  // lastRequest shows, and the bytes skip a copy.
  ASSERT_EQ(r.read(buf.data(), 5000, nullptr), 5000);
  EXPECT_EQ(src->reads, 1u);
  EXPECT_EQ(src->lastRequest, 5000u);
  EXPECT_EQ(buf[4999], static_cast<uint8_t>(4999));
}

TEST(BufferedInputStream, ReadExactlyAssemblesShortReads) {
  auto src = std::make_shared<TrickleInputStream>(bytes(3000), 7);
  BufferedInputStream r(src);
  Data out;
  // Leaves exactly one of the 3000 bytes, so the two readByte calls prove that nothing was lost or
  // read twice across the short reads.
  ASSERT_TRUE(r.readExactly(2999, out, nullptr));
  Data all = bytes(3000);
  EXPECT_EQ(out, Data(all.begin(), all.begin() + 2999));
  EXPECT_EQ(r.readByte(nullptr), 2999 % 256);
  EXPECT_EQ(r.readByte(nullptr), -1);
}

TEST(BufferedInputStream, LinesWithCRLF) {
  struct Case {
    const char* input;
    uint64_t max;
    std::optional<std::string> line;
    const char* failure;
  };
  // The limit includes the CRLF: 8 letters plus 2 make 10 and fit, while 9 plus 2 make 11 and
  // fail. A lone LF doesn't end a line. In the last case 0xc3 opens a two-byte UTF-8 sequence that
  // 0x28 can't continue, so there is no line.
  std::vector<Case> cases = {
      {"abcdefgh\r\nrest", 10, "abcdefgh\r\n", nullptr},
      {"abcdefghi\r\n", 10, std::nullopt, "exceeded maxLength 10 before finding CRLF"},
      {"ab\ncd\r\n", 10, "ab\ncd\r\n", nullptr},
      {"\r\n", 2, "\r\n", nullptr},
      {"ab\xc3\x28\r\n", 10, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    BufferedInputStream r(std::make_shared<DataInputStream>(dataFromString(c.input), "t"));
    Error e;
    auto line = r.readLineWithCRLFWithMaxLength(c.max, &e);
    EXPECT_EQ(line, c.line);
    if (c.failure) {
      EXPECT_EQ(e.domain(), "InputStreamErrorDomain");
      EXPECT_EQ(e.description(), c.failure);
      // The reader gives up after exactly the maximum: in the failing case the tenth byte is the
      // CR, and the LF after it is not counted.
      EXPECT_EQ(r.bytesReceived(), c.max);
    } else {
      // Holds for the invalid UTF-8 case too, so a caller must test the returned line and not rely
      // on the error.
      EXPECT_TRUE(e.isEmpty());
    }
  }
}

TEST(BufferedInputStream, ReadLineKeepsTheCRAndLosesAPartialLine) {
  BufferedInputStream r(std::make_shared<DataInputStream>(dataFromString("ab\r\nxy"), "t"));
  // Only the LF is taken off as the terminator, so the CR stays. The "xy" after it has no LF and
  // gives an end-of-stream error instead of a short line.
  EXPECT_EQ(r.readLine(nullptr), std::optional<std::string>("ab\r"));
  Error e;
  EXPECT_EQ(r.readLine(&e), std::nullopt);
  EXPECT_EQ(e.code(), -4);
}

TEST(DataInputStream, SlurpHandsOutTheRestOnce) {
  DataInputStream fresh(bytes(5), "d");
  EXPECT_EQ(fresh.slurp(nullptr), bytes(5));
  EXPECT_EQ(fresh.slurp(nullptr), Data{});
  // The description keeps the full size of 5 although nothing is left to read.
  EXPECT_EQ(fresh.description(), "<DataInputStream: 5 bytes: d>");

  DataInputStream part(bytes(5), "d");
  uint8_t b[2];
  ASSERT_EQ(part.read(b, 2, nullptr), 2);
  EXPECT_EQ(part.slurp(nullptr), (Data{2, 3, 4}));
  EXPECT_EQ(part.read(b, 2, nullptr), 0);

  // Offset 3 and length 4 select the bytes 3 to 6. The 9 already in out must vanish, since slurp
  // replaces the content and doesn't append.
  DataInputStream range(bytes(10), "r", 3, 4);
  Data out{9};
  ASSERT_TRUE(InputStreams::slurp(range, out, nullptr));
  EXPECT_EQ(out, (Data{3, 4, 5, 6}));
}

TEST(FixedLengthInputStream, StopsAtItsLength) {
  auto below = std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(bytes(10), "d"));
  FixedLengthInputStream f(below, 4);
  EXPECT_EQ(f.slurp(nullptr), (Data{0, 1, 2, 3}));
  // The limited stream must not take more than its 4 bytes from the shared reader, so the next
  // byte there is 4.
  EXPECT_EQ(below->readByte(nullptr), 4);
  EXPECT_EQ(f.description(), "<FixedLengthInputStream: length=4 underlying=<BufferedInputStream "
                             "<DataInputStream: 10 bytes: d>>>");
}

}  // namespace

namespace {

TEST(BufferedInputStream, RemainingLengthCountsBufferedAndUnreadBytes) {
  BufferedInputStream r(std::make_shared<DataInputStream>(bytes(5000), "d"));
  EXPECT_EQ(r.remainingLength(), 5000u);
  uint8_t b[10];
  ASSERT_TRUE(r.readExactly(10, b, nullptr));
  // The first read may have pulled far more than 10 bytes into the buffer; those still count as
  // remaining, so 5000 less 10 is 4990.
  EXPECT_EQ(r.remainingLength(), 4990u);
  // A stream that cannot tell makes the reader unable to tell.
  BufferedInputStream opaque(std::make_shared<TrickleInputStream>(bytes(10), 10));
  EXPECT_EQ(opaque.remainingLength(), std::nullopt);
}

}  // namespace

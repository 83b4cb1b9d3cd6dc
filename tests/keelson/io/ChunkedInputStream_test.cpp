// The chunked transfer decoder: sizes, extensions, the CR LF checks and
// truncated bodies.
#include <gtest/gtest.h>

#include "keelson/io/ChunkedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/support/IOTestSupport.h"

namespace {

// Outcome of one decode. The body is kept on failure too, so it can hold the bytes delivered
// before the error.
struct Result {
  bool ok;
  std::string body;
  Error error;
};

Result decode(const std::string& wire, size_t piece = 1000) {
  auto src = std::make_shared<iotest::TrickleInputStream>(dataFromString(wire), piece);
  ChunkedInputStream c(std::make_shared<BufferedInputStream>(src));
  Result r;
  Data out;
  r.ok = c.slurpIntoBuffer(out, &r.error);
  r.body = stringFromData(out);
  if (r.ok) {
    uint8_t b;
    // After a complete body the stream has to report a plain end, 0, and neither an error nor
    // bytes that follow the last chunk.
    EXPECT_EQ(c.read(&b, 1, nullptr), 0) << "reads after the last chunk";
  }
  return r;
}

TEST(ChunkedInputStream, DecodesBodies) {
  struct Case {
    const char* wire;
    const char* body;
  };
  // Sizes are hexadecimal, so "A" announces ten bytes. A 0x prefix, a leading space and an
  // extension after ";" are accepted, and the blank line after the zero chunk may be absent.
  std::vector<Case> cases = {
      {"4\r\nwxyz\r\n0\r\n\r\n", "wxyz"},
      {"4;name=x\r\nwxyz\r\n0\r\n\r\n", "wxyz"},
      {"0x3\r\nabc\r\n 2\r\nde\r\n0\r\n", "abcde"},
      {"A\r\n0123456789\r\n1\r\n!\r\n0\r\n", "0123456789!"},
      {"0\r\n", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
      SCOPED_TRACE(std::string(c.wire) + " piece " + std::to_string(piece));
      auto r = decode(c.wire, piece);
      EXPECT_TRUE(r.ok) << r.error.description();
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(ChunkedInputStream, Failures) {
  struct Case {
    const char* wire;
    const char* domain;
    int64_t code;
    const char* description;  // null: only domain and code are checked
  };
  // In the first case the four announced bytes are followed by "AB" where CR LF must stand. An
  // empty size line is an error and does not count as size 0. A cut inside the chunk data gives
  // the chunk decoder's own error, while a cut where a line is due gives the buffered reader's -4.
  std::vector<Case> cases = {
      {"4\r\nwxyzAB0\r\n\r\n", "StreamErrorDomain", -1, "missing CRLF at end of chunk!"},
      {"zz\r\nabc", "StreamErrorDomain", -1, "invalid chunk length: zz\r\n"},
      {"\r\n", "StreamErrorDomain", -1, "invalid chunk length: \r\n"},
      // Bodies cut short never read as complete.
      {"8\r\nabc", "StreamErrorDomain", -1, nullptr},
      {"3\r\nabc\r\n", "BufferedInputStreamErrorDomain", -4, nullptr},
      {"3\r\nabc", "BufferedInputStreamErrorDomain", -4, nullptr},
      {"", "BufferedInputStreamErrorDomain", -4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto r = decode(c.wire);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.domain(), c.domain);
    EXPECT_EQ(r.error.code(), c.code);
    if (c.description) {
      EXPECT_EQ(r.error.description(), c.description);
    }
  }
}

TEST(ChunkedInputStream, OverlongSizeLineFails) {
  // The line holds 2000 digits and no CR LF, so the limit of 1024 is reached before the input
  // ends.
  auto r = decode(std::string(2000, '1'));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.description(), "exceeded maxLength 1024 before finding CRLF");
}

}  // namespace

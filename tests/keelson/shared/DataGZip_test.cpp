/*
 * Checks gzip compression and decompression, mostly by round trip over inputs from two
 * deterministic generators, one repetitive and one close to incompressible. The failure tests
 * damage or cut a good member and pass it to a shared helper that pins the exact error. A separate
 * test covers the overload with an output limit, whose error differs from the one for bad data.
 */
#include "keelson/shared/DataGZip.h"
#include "keelson/shared/ErrorCodes.h"

#include <gtest/gtest.h>

#include <random>

#include <zlib.h>

namespace {

Data textData(size_t n) {
  static const std::string words = "pack index tree blob commit 0123456789 ";
  Data d;
  d.reserve(n);
  // The string has 39 characters and 5 shares no factor with 39, so the walk visits each character
  // once and then repeats every 39 bytes. That makes text that compresses well and is the same on
  // each run.
  for (size_t i = 0; d.size() < n; i++) d.push_back(static_cast<uint8_t>(words[(i * 5) % words.size()]));
  return d;
}

Data randomData(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 gen(7);
  Data d(n);
  for (auto& b : d) b = static_cast<uint8_t>(gen());
  return d;
}

void expectInflateFailure(const Data& data, const std::string& what) {
  Error error;
  EXPECT_EQ(gzipInflate(data, &error), std::nullopt) << what;
  EXPECT_EQ(error.domain(), "GunzipErrorDomain") << what;
  EXPECT_EQ(error.code(), -1) << what;
  EXPECT_EQ(error.description(), "inflate failed") << what;
}

}  // namespace

TEST(DataGZip, EmptyDataBothWays) {
  EXPECT_TRUE(gzipDeflate(Data{}).empty());
  // The buffer starts filled, so an empty result shows that it was cleared and not merely left
  // alone.
  Data out = {1, 2, 3};
  EXPECT_TRUE(gzipDeflateIntoBuffer(Data{}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(gzipInflate(Data{}, nullptr), Data{});
}

TEST(DataGZip, RoundTripsAsOneGzipMember) {
  // 20 million zero bytes shrink to a tiny member, so inflating must grow its output far beyond
  // the input size.
  const std::vector<Data> inputs = {Data{'x'}, textData(1000), randomData(300000),
                                    Data(20 * 1000 * 1000, 0)};
  for (const Data& input : inputs) {
    Data member = gzipDeflate(input);
    // A gzip member has at least a 10-byte header and an 8-byte trailer. The assertion also
    // protects the indexing below.
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(member[0], 0x1f);
    EXPECT_EQ(member[1], 0x8b);
    EXPECT_EQ(member[2], 8);  // deflate
    Error error;
    std::optional<Data> back = gzipInflate(member, &error);
    ASSERT_TRUE(back) << input.size() << ": " << error.description();
    EXPECT_TRUE(*back == input) << input.size();
  }
  // The buffer form discards what the buffer held.
  Data out(100, 0xee);
  ASSERT_TRUE(gzipDeflateIntoBuffer(dataFromString("abc"), out));
  EXPECT_EQ(gzipInflate(out, nullptr), dataFromString("abc"));
}

TEST(DataGZip, AcceptsZlibStreamsAndIgnoresTrailingBytes) {
  const Data input = textData(50000);
  // compress2 reads len as the room available and overwrites it with the bytes written, so the
  // buffer starts at the worst-case size and is cut down afterwards.
  uLongf len = compressBound(input.size());
  Data zlibStream(len);
  ASSERT_EQ(compress2(zlibStream.data(), &len, input.data(), input.size(), 6), Z_OK);
  zlibStream.resize(len);
  EXPECT_EQ(gzipInflate(zlibStream, nullptr), input);

  Data member = gzipDeflate(input);
  Data followed = member;
  const Data tail = gzipDeflate(dataFromString("second member"));
  followed.insert(followed.end(), tail.begin(), tail.end());
  followed.insert(followed.end(), {'j', 'u', 'n', 'k'});
  // Decoding ends with the first member: neither the second member's text nor the junk reaches the
  // output, and neither causes an error.
  EXPECT_EQ(gzipInflate(followed, nullptr), input);
}

TEST(DataGZip, TruncatedOrDamagedInputFails) {
  const Data member = gzipDeflate(textData(3000));
  // Every cut, down to a member without only its last trailer byte, fails:
  // never a short success.
  for (size_t keep = 1; keep < member.size(); keep++) {
    expectInflateFailure(Data(member.begin(), member.begin() + static_cast<long>(keep)),
                         "kept " + std::to_string(keep));
  }
  // The trailer is four CRC bytes followed by four length bytes, so size - 6 falls on the third
  // CRC byte.
  Data flipped = member;
  flipped[flipped.size() - 6] ^= 0x01;  // CRC-32 of the trailer
  expectInflateFailure(flipped, "bad CRC");
  Data badBody = member;
  // Index 12 lies past the 10-byte header, inside the deflate data.
  badBody[12] ^= 0xff;
  EXPECT_EQ(gzipInflate(badBody, nullptr), std::nullopt);
  expectInflateFailure(dataFromString("plain text, not compressed"), "not gzip");
}

TEST(DataGZip, LimitedInflateStopsAtTheLimit) {
  const Data plain(100000, 'x');  // compresses about a thousand to one
  const Data gz = gzipDeflate(plain);
  Error error;
  // A limit equal to the plain size succeeds, so the limit is inclusive.
  std::optional<Data> exact = gzipInflate(gz, plain.size(), &error);
  ASSERT_TRUE(exact) << error.description();
  EXPECT_TRUE(*exact == plain);
  for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{plain.size() - 1}}) {
    SCOPED_TRACE(limit);
    EXPECT_FALSE(gzipInflate(gz, limit, &error));
    EXPECT_EQ(error.domain(), kGunzipErrorDomain);
    EXPECT_EQ(error.code(), kErrorAbsurdLength);
    EXPECT_EQ(error.description(), "uncompressed data exceed " + std::to_string(limit) + " bytes");
  }
  // Empty streams and damaged ones keep their own answers under a limit.
  EXPECT_TRUE(gzipInflate(Data(), 0, &error));
  Data cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2));
  // The limit is large enough here, so the cut stream has to report the decoding failure and not
  // the limit.
  EXPECT_FALSE(gzipInflate(cut, plain.size(), &error));
  EXPECT_EQ(error.description(), "inflate failed");
}

// The buffered writer: buffering, direct writes, flush failures and the
// zero-bytes texts.
#include <gtest/gtest.h>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataOutputStream.h"

namespace {

// Accepts at most `limit` bytes per call; fails (or accepts nothing) once
// `capacity` bytes are in.
class StingyOutputStream : public OutputStream {
 public:
  StingyOutputStream(size_t limit, size_t capacity, bool failHard) : limit_(limit), capacity_(capacity), failHard_(failHard) {}
  int64_t write(const uint8_t* bytes, uint64_t length, Error* error) override {
    ++calls;
    // Checked before anything is taken, so the call that reaches the capacity still succeeds with
    // a partial count and the next one fails.
    if (got.size() >= capacity_) {
      if (failHard_) {
        setError(error, Error("UnixErrorDomain", 28, "disk full"));
        return -1;
      }
      return 0;
    }
    // The smallest of three bounds: with limit 10000, length 4097 and capacity 4, the first call
    // takes 4 bytes.
    size_t n = std::min<size_t>({limit_, length, capacity_ - got.size()});
    got.insert(got.end(), bytes, bytes + n);
    return static_cast<int64_t>(n);
  }
  uint64_t bytesWritten() const override { return got.size(); }
  std::string description() const override { return "<stingy>"; }
  Data got;
  int calls = 0;

 private:
  size_t limit_, capacity_;
  bool failHard_;
};

TEST(BufferedOutputStream, SmallWritesWaitForFlush) {
  Data target;
  BufferedOutputStream bos(&target);
  Data ten(10, 7);
  ASSERT_TRUE(bos.writeFully(ten.data(), ten.size(), nullptr));
  // The bytes are still in the buffer, yet bytesWritten already counts them.
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(bos.bytesWritten(), 10u);
  ASSERT_TRUE(bos.flush(nullptr));
  EXPECT_EQ(target, ten);
  // A second flush has nothing to send and must not write the same bytes again.
  EXPECT_TRUE(bos.flush(nullptr));
  EXPECT_EQ(target, ten);
}

TEST(BufferedOutputStream, LargeWriteFlushesThenGoesDirect) {
  auto below = std::make_shared<StingyOutputStream>(100000, SIZE_MAX, true);
  BufferedOutputStream bos(below);
  Data ten(10, 1), big(5000, 2);
  ASSERT_TRUE(bos.writeFully(ten.data(), ten.size(), nullptr));
  ASSERT_TRUE(bos.writeFully(big.data(), big.size(), nullptr));
  // One call flushes the 10 buffered bytes and one passes on all 5000. The order matters, so the
  // contents are checked on both sides of offset 10.
  EXPECT_EQ(below->calls, 2);
  ASSERT_EQ(below->got.size(), 5010u);
  EXPECT_EQ(below->got[9], 1);
  EXPECT_EQ(below->got[10], 2);
  EXPECT_EQ(bos.bytesWritten(), 5010u);
}

TEST(BufferedOutputStream, PartialAcceptsAreRepeated) {
  // With 3 bytes accepted per call, flushing 100 bytes takes 34 calls. The large write after it
  // must repeat in the same way, continuing where each partial accept stopped.
  auto below = std::make_shared<StingyOutputStream>(3, SIZE_MAX, true);
  BufferedOutputStream bos(below);
  Data d(5000);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(bos.writeFully(d.data(), 100, nullptr));
  ASSERT_TRUE(bos.flush(nullptr));
  ASSERT_TRUE(bos.writeFully(d.data() + 100, 4900, nullptr));
  EXPECT_EQ(below->got, d);
}

TEST(BufferedOutputStream, ZeroBytesAcceptedFails) {
  {
    auto below = std::make_shared<StingyOutputStream>(10, 0, false);
    BufferedOutputStream bos(below);
    uint8_t b = 1;
    // Succeeds because the byte only goes into the buffer; the refusal below shows up at the
    // flush.
    ASSERT_TRUE(bos.writeFully(&b, 1, nullptr));
    Error e;
    EXPECT_FALSE(bos.flush(&e));
    EXPECT_EQ(e.domain(), "BufferedOutputStreamErrorDomain");
    EXPECT_EQ(e.code(), -4);
    EXPECT_EQ(e.description(), "0 bytes written to underlying stream <stingy>");
  }
  {
    auto below = std::make_shared<StingyOutputStream>(10, 0, false);
    BufferedOutputStream bos(below);
    Data big(5000);
    Error e;
    // A write this large goes straight down, so writeFully itself fails. Its text, unlike that of
    // flush, doesn't name the stream.
    EXPECT_FALSE(bos.writeFully(big.data(), big.size(), &e));
    EXPECT_EQ(e.description(), "0 bytes written to underlying stream");
  }
}

TEST(BufferedOutputStream, FailureBelowIsPassedUp) {
  auto below = std::make_shared<StingyOutputStream>(10000, 4, true);
  BufferedOutputStream bos(below);
  Data d(4096 + 1);
  Error e;
  // The stream takes 4 of the 4097 bytes and fails on the next call. That error must arrive with
  // its own domain and code, not wrapped in one of the writer's.
  EXPECT_FALSE(bos.writeFully(d.data(), d.size(), &e));
  EXPECT_EQ(e.domain(), "UnixErrorDomain");
  EXPECT_EQ(e.code(), 28);
}

TEST(BufferedOutputStream, SetBufferSizeFlushesFirst) {
  Data target;
  BufferedOutputStream bos(&target);
  uint8_t b[3] = {1, 2, 3};
  ASSERT_TRUE(bos.writeFully(b, 3, nullptr));
  // The 3 waiting bytes wouldn't fit a buffer of 2, so they are written out before the size
  // changes.
  ASSERT_TRUE(bos.setBufferSize(2, nullptr));
  EXPECT_EQ(target.size(), 3u);
  // Two bytes just fill the new buffer and stay there, so the target still has 3.
  ASSERT_TRUE(bos.writeFully(b, 2, nullptr));
  EXPECT_EQ(target.size(), 3u);
  ASSERT_TRUE(bos.writeFully(b, 3, nullptr));  // flushes the 2, then 3 go direct
  // 3 from the resize, 2 from the flush and 3 written directly make 8.
  EXPECT_EQ(target.size(), 8u);
  EXPECT_EQ(bos.description(), "<BufferedOutputStream underlying=<DataOutputStream>>");
}

}  // namespace

// The stored-size bound of the format admits what the writer's compressions
// and encryption make of the data least able to shrink: a read bounded by
// it never refuses an honest object.
#include "repo/ObjectLimits.h"

#include <gtest/gtest.h>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "repo/ObjectFormat.h"

namespace {

// `length` bytes that no compression shrinks, or (with `pattern`) bytes
// that each compression shrinks a great deal.
Data sample(size_t length, bool pattern) {
  Data data(length);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ length;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = pattern ? static_cast<uint8_t>(i % 7) : static_cast<uint8_t>(x >> 32);
  }
  return data;
}

}  // namespace

TEST(ObjectLimits, TheStoredBoundHoldsTheWorstCompressionAndEncryptionOfEveryLength) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{4096}, size_t{65535},
                        size_t{1 << 20}, size_t{3 * (1 << 20) + 7}}) {
    for (bool pattern : {false, true}) {
      const Data data = sample(length, pattern);
      for (int32_t type : {kCompressionTypeNone, kCompressionTypeGzip, kCompressionTypeLZ4}) {
        SCOPED_TRACE(::testing::Message() << length << " bytes, pattern " << pattern << ", type " << type);
        Error error;
        std::optional<Data> stored = compress(data, type, &error);
        ASSERT_TRUE(stored) << error.fullDescription();
        // Version 2 and 3 objects add the most: the header and a block of
        // padding at most.
        EXPECT_LE(stored->size() + ObjectFormat::kMinimumObjectLength, ObjectLimits::storedLengthBound(length));
      }
    }
  }
}

TEST(ObjectLimits, AReaderThatKnowsLessPlaintextTakesLessButNeverMoreThanAnyStandaloneObject) {
  EXPECT_GE(ObjectLimits::kMaxStandaloneObjectLength, ObjectLimits::storedLengthBound(ObjectLimits::kMaxXAttrSetLength));
  EXPECT_GE(ObjectLimits::kMaxStandaloneObjectLength,
            ObjectLimits::storedLengthBound(ObjectLimits::kMaxDataChunkLength));
  EXPECT_EQ(ObjectLimits::standaloneObjectBound(1000), ObjectLimits::storedLengthBound(1000));
  EXPECT_EQ(ObjectLimits::standaloneObjectBound(UINT64_MAX), ObjectLimits::kMaxStandaloneObjectLength);
  EXPECT_EQ(ObjectLimits::storedLengthBound(UINT64_MAX / 2), UINT64_MAX);
}

/*
 * Checks byte-count text at the unit boundaries: units are decimal, and a size takes the next unit
 * only above the boundary, so 1000 stays in bytes and 1001 becomes 1.0 KB.
 */
#include "keelson/shared/ByteSize.h"

#include <gtest/gtest.h>

TEST(ByteSize, DecimalUnitsTable) {
  struct Case {
    uint64_t size;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1 bytes"},
      {1000, "1000 bytes"},
      {1001, "1.0 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1000.0 KB"},
      {1500000, "1.5 MB"},
      {1000000000, "1000.0 MB"},
      {1000000001, "1.000 GB"},
      {18446744073709551615ull, "18446744073.710 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteSize::descriptionForSize(c.size), c.text) << c.size;
}

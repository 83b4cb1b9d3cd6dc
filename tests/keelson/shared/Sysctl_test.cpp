#include "keelson/shared/Sysctl.h"

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::fixturePath;

namespace {

TEST(Sysctl, SumsTheByteCountersOfAllInterfaces) {
  uint64_t in = 1, out = 1;
  Error error;
  ASSERT_TRUE(Sysctl::networkBytesIn(&in, &out, fixturePath("net-dev.txt"), &error))
      << error.description();
  // The counters wrap like the kernel's own 64-bit counters.
  EXPECT_EQ(in, 18446744073709551000ull + 1000 + 700);
  EXPECT_EQ(out, 1000u + 300000u + 50u);
}

TEST(Sysctl, UnreadableOrMalformedTable) {
  uint64_t in = 7, out = 7;
  Error error;
  EXPECT_FALSE(Sysctl::networkBytesIn(&in, &out, fixturePath("net-dev-bad.txt"), &error));
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  EXPECT_EQ(error.code(), EINVAL);
  EXPECT_EQ(error.description(), std::string("sysctl: ") + strerror(EINVAL));
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(Sysctl::networkBytesIn(&in, &out, fixturePath("no-such-file"), &error));
  EXPECT_EQ(error.code(), ENOENT);
}

TEST(Sysctl, LiveCounters) {
  uint64_t in = 0, out = 0;
  Error error;
  EXPECT_TRUE(Sysctl::networkBytesIn(&in, &out, &error)) << error.description();
}

}  // namespace

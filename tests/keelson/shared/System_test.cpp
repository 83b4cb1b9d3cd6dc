#include "keelson/shared/System.h"

#include <gtest/gtest.h>

#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::fixturePath;

namespace {

TEST(System, VersionAndItsNumbers) {
  struct Case {
    const char* file;
    const char* version;
    int major;
    int minor;
  } cases[] = {
      {"os-release-macos-like", "10.13.6", 10, 13},
      {"os-release-debian", "12", -1, -1},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_EQ(System::productVersion(fixturePath(c.file), &error), c.version) << c.file;
    EXPECT_EQ(System::productMajorVersion(fixturePath(c.file), &error), c.major) << c.file;
    EXPECT_EQ(System::productMinorVersion(fixturePath(c.file), &error), c.minor) << c.file;
  }
}

TEST(System, UnreadableFileOrMissingVersion) {
  Error error;
  std::string missing = fixturePath("no-such-os-release");
  EXPECT_EQ(System::productVersion(missing, &error), std::nullopt);
  EXPECT_EQ(error.domain(), "SystemErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to parse " + missing);
  EXPECT_EQ(System::productMajorVersion(missing, nullptr), -1);

  std::string noVersion = fixturePath("os-release-no-version");
  EXPECT_EQ(System::productVersion(noVersion, &error), std::nullopt);
  EXPECT_EQ(error.description(), "ProductVersion not found in " + noVersion);
  EXPECT_EQ(System::productMinorVersion(noVersion, nullptr), -1);
}

TEST(System, LiveVersion) {
  Error error;
  std::optional<std::string> version = System::productVersion(&error);
  ASSERT_TRUE(version.has_value()) << error.description();
  EXPECT_FALSE(version->empty());
}

}  // namespace

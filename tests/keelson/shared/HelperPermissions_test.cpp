// The folder-chain rule for making a helper set-user-ID root: every folder
// above it root's own, no link, not writable by group or others, and the
// helper a regular file.
#include "keelson/shared/HelperPermissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class HelperPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-helperperm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    chmod(root_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file(const std::string& rel) {
    std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }

  std::string root_;
};

TEST_F(HelperPermissionsTest, TakesOnlyAChainThatOnlyRootCanChange) {
  // A system program: every folder above it is root's and closed to others.
  const std::string system = fs::exists("/usr/bin/env") ? "/usr/bin/env" : "/bin/sh";
  Error error;
  EXPECT_TRUE(HelperPermissions::checkFolderChain(system, &error)) << error.description();

  // Below the temporary folder, which everyone may write.
  const std::string helper = file("Kiv.app/Contents/Resources/retriever");
  EXPECT_FALSE(HelperPermissions::checkFolderChain(helper, &error));
  EXPECT_EQ(error.domain(), HelperPermissions::errorDomain());
  EXPECT_NE(error.description().find("is writable by group or others"), std::string::npos) << error.description();

  struct Case {
    std::string path;
    std::string why;
  };
  fs::create_directories(root_ + "/real");
  fs::create_symlink(root_ + "/real", root_ + "/link");
  file("real/helper");
  const std::vector<Case> cases = {
      {"relative/helper", "is not an absolute path"},
      {root_ + "/real", "is not a regular file"},
      {root_ + "/link/helper", "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error e;
    EXPECT_FALSE(HelperPermissions::checkFolderChain(c.path, &e));
    EXPECT_NE(e.description().find(c.why), std::string::npos) << e.description();
  }
  Error missing;
  EXPECT_FALSE(HelperPermissions::checkFolderChain(root_ + "/no-such-helper", &missing));
  EXPECT_EQ(missing.code(), ENOENT);
}

TEST_F(HelperPermissionsTest, RefusesFoldersOfAnotherOwnerOrOpenToTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders other owners";
  // The levels are checked from the helper upwards, so the helper's own
  // folder is the one named, before the temporary folder above it.
  const std::string helper = file("owned/helper");
  ASSERT_EQ(chown((root_ + "/owned").c_str(), 1234, 1234), 0);
  Error error;
  EXPECT_FALSE(HelperPermissions::checkFolderChain(helper, &error));
  EXPECT_NE(error.description().find(root_ + "/owned is not owned by root"), std::string::npos)
      << error.description();
  ASSERT_EQ(chown((root_ + "/owned").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((root_ + "/owned").c_str(), 0775), 0);
  EXPECT_FALSE(HelperPermissions::checkFolderChain(helper, &error));
  EXPECT_NE(error.description().find(root_ + "/owned is writable by group or others"), std::string::npos)
      << error.description();
}

}  // namespace

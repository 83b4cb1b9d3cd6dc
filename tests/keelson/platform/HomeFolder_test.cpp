/*
 * Checks how the home folder is chosen: a non-empty HOME wins, an empty or unset one falls back to
 * the passwd entry, and when real and effective user differ HOME is ignored in favour of the real
 * user's entry.
 */
#include "keelson/platform/HomeFolder.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/shared/support/SystemTestFolder.h"

namespace {

TEST(HomeFolder, HomeVariableElsePasswdEntry) {
  setenv("HOME", "/home/somebody", 1);
  EXPECT_EQ(HomeFolder::path(), "/home/somebody");

  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  const std::string passwdHome = pw->pw_dir;
  setenv("HOME", "", 1);
  EXPECT_EQ(HomeFolder::path(), passwdHome);
  unsetenv("HOME");
  EXPECT_EQ(HomeFolder::path(), passwdHome);
}

TEST(HomeFolder, SetUserIDRunIgnoresTheCallersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another real uid";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const uid_t nobody = pw->pw_uid;
  const std::string nobodyHome = pw->pw_dir;
  setenv("HOME", "/tmp/planted-home", 1);
  // Real uid nobody, effective uid root: what a set-user-ID root program
  // started by that user sees.
  int status = systemtest::runInChild([&] {
    // The codes tell the failures apart: 10 means the user switch failed, 1 a wrong home folder.
    if (setresuid(nobody, 0, 0) != 0) return 10;
    std::optional<std::string> home = HomeFolder::path();
    return home == nobodyHome ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

// The link rule on the way to the user's folders: a linked home is followed,
// a root process follows only root's own links, and the library path that
// the caches and logs build on comes out without links.
#include "keelson/platform/LinkRule.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/platform/HomeFolder.h"
#include "keelson/platform/support/FileSystemTestSupport.h"

namespace {

class LinkRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    chmod(tmp.path().c_str(), 0755);
    // A home that is a link to the real folder, as is common.
    ASSERT_EQ(mkdir(tmp.at("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.at("real/home").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/home", tmp.at("home").c_str()), 0);
    // A root-only folder and a link to it owned by another user.
    ASSERT_EQ(mkdir(tmp.at("rootonly").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tmp.at("rootonly").c_str(), tmp.at("real/home/planted").c_str()), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(tmp.at("real/home/planted").c_str(), fstest::kOtherUID, fstest::kOtherGID), 0);
    }
    savedHome_ = getenv("HOME") ? getenv("HOME") : "";
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }

  fstest::ScratchFolder tmp;
  std::string savedHome_;
};

TEST_F(LinkRuleTest, ResolvesLinksAndKeepsMissingLevelsAsWritten) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string real = tmp.at("real/home");
  // A relative link inside a link target, "." and "..".
  ASSERT_EQ(symlink("../home", tmp.at("real/home/again").c_str()), 0);
  const std::vector<Case> cases = {
      {tmp.at("home"), real},
      {tmp.at("home/Library/Kiv"), real + "/Library/Kiv"},
      {tmp.at("home/./again/../home//Library/"), real + "/Library"},
      {tmp.at("home/missing/../x"), real + "/missing/../x"},
      {tmp.at("home/again/again"), real},
  };
  for (const Case& c : cases) {
    std::string resolved;
    EXPECT_EQ(LinkRule::resolvePath(c.path, &resolved), 0) << c.path;
    EXPECT_EQ(resolved, c.expected) << c.path;
  }
  std::string resolved = "unchanged";
  ASSERT_TRUE(fstest::writeFile(tmp.at("real/file"), "x"));
  EXPECT_EQ(LinkRule::resolvePath(tmp.at("real/file/below"), &resolved), ENOTDIR);
  ASSERT_EQ(symlink("loop", tmp.at("real/loop").c_str()), 0);
  EXPECT_EQ(LinkRule::resolvePath(tmp.at("real/loop/x"), &resolved), ELOOP);
  EXPECT_EQ(resolved, "unchanged");
}

// Root follows only root's links; the same link is followed by a process
// that has only the other user's rights.
TEST_F(LinkRuleTest, RootFollowsOnlyItsOwnLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own links of another user";
  const std::string planted = tmp.at("home/planted/Logs/app");
  std::string resolved;
  EXPECT_EQ(LinkRule::resolvePath(planted, &resolved), ELOOP);
  EXPECT_EQ(LinkRule::openFolder(planted, true, 0777), -ELOOP);
  EXPECT_EQ(LinkRule::openFolder(tmp.at("home/planted"), false, 0), -ELOOP);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.at("rootonly")));

  // The home link itself is root's: followed, and missing levels are made.
  int fd = LinkRule::openFolder(tmp.at("home/Library/Logs/app"), true, 0777);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_TRUE(S_ISDIR(fstest::lstatOf(tmp.at("real/home/Library/Logs/app")).st_mode));
  EXPECT_EQ(st.st_ino, fstest::lstatOf(tmp.at("real/home/Library/Logs/app")).st_ino);

  // The other user may follow its own link: the kernel then applies its
  // rights, and the root-only folder stays closed to it.
  if (!fstest::otherUserCanReach(tmp.path())) GTEST_SKIP() << "scratch folder not reachable";
  std::string result = fstest::runAsOtherUser([&]() -> std::string {
    std::string r;
    if (LinkRule::resolvePath(tmp.at("home/planted"), &r) != 0) return "resolve failed";
    if (r != tmp.at("rootonly")) return "resolved to " + r;
    if (LinkRule::openFolder(planted, true, 0777) != -EACCES) return "root-only folder was opened";
    return "";
  });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.at("rootonly")));
}

TEST_F(LinkRuleTest, LibraryPathOfALinkedHome) {
  setenv("HOME", tmp.at("home/").c_str(), 1);
  EXPECT_EQ(HomeFolder::libraryPath(), tmp.at("real/home/Library"));
  ASSERT_EQ(symlink("../../elsewhere", tmp.at("real/home/Library").c_str()), 0);
  ASSERT_EQ(mkdir(tmp.at("elsewhere").c_str(), 0755), 0);
  EXPECT_EQ(HomeFolder::libraryPath(), tmp.at("elsewhere"));
  if (geteuid() != 0) return;
  // Another user's link at "Library": a root process keeps it in the path,
  // where the no-follow opens below refuse it.
  ASSERT_EQ(lchown(tmp.at("real/home/Library").c_str(), fstest::kOtherUID, fstest::kOtherGID), 0);
  EXPECT_EQ(HomeFolder::libraryPath(), tmp.at("home/Library"));
}

}  // namespace

namespace {

// Where a walk stops, and the levels it makes: each is named by the path as
// the caller wrote it, not by where the links on the way lead.
TEST_F(LinkRuleTest, SaysWhereAWalkStoppedAndWhichLevelsItMade) {
  ASSERT_EQ(close(open(tmp.at("real/home/file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct Case {
    std::string path;
    LinkRule::Stop::Kind kind;
    int error;
    std::string level;
  };
  std::vector<Case> cases = {
      {tmp.at("home/file/below"), LinkRule::Stop::kNotAFolder, ENOTDIR, tmp.at("home/file")},
      {tmp.at("home/a/b"), LinkRule::Stop::kNone, 0, ""},
  };
  if (geteuid() == 0) {
    cases.push_back({tmp.at("home/planted/x"), LinkRule::Stop::kRefusedLink, ELOOP, tmp.at("home/planted")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> made;
    LinkRule::Stop stop;
    int fd = LinkRule::openFolder(
        c.path, true, 0700, [&made](int, const std::string& level) { made.push_back(level); }, &stop);
    EXPECT_EQ(stop.kind, c.kind);
    EXPECT_EQ(stop.error, c.error);
    EXPECT_EQ(stop.level, c.level);
    if (c.kind == LinkRule::Stop::kNone) {
      EXPECT_GE(fd, 0);
      close(fd);
      EXPECT_EQ(made, (std::vector<std::string>{tmp.at("home/a"), tmp.at("home/a/b")}));
    } else {
      EXPECT_EQ(fd, -c.error);
      EXPECT_TRUE(made.empty());
    }
  }
}

}  // namespace

/*
 * Checks the owner, mode and errors of folders, touched files and temporary folders, and that
 * planted symbolic links are not followed, save for a linked home. The fixture gives each of its
 * tests a scratch folder, a volumes root inside it and a umask of 077. The tests build a state
 * with plain system calls, call FileManagerExtra and look at the result with lstat, which shows a
 * link itself and not its target. Many of them hand entries to other ids and expect untouched ones
 * to belong to uid 0, so they need root. The last test stands outside the fixture and races
 * threads over one path.
 */
#include "keelson/io/FileManagerExtra.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScratchFolder.h"

using filetest::exists;
using filetest::lstatOf;
using filetest::permissions;

namespace {

// Neither id is 0, so an entry left with its creator's ownership is told apart from one that was
// handed over.
constexpr uint32_t kUID = 12345;
constexpr uint32_t kGID = 23456;

class FileManagerExtraTest : public ::testing::Test {
 protected:
  // The volumes root is moved into the scratch folder so that the rule for /Volumes can be tested
  // without touching the real one.
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    FileManagerExtra::setVolumesRoot(tmp / "Volumes");
    ASSERT_EQ(mkdir((tmp / "Volumes").c_str(), 0755), 0);
  }
  // The root is a static setting that outlives the test, so the usual value is put back.
  void TearDown() override { FileManagerExtra::setVolumesRoot("/Volumes"); }

  // The mask 07777 also compares the set-id and sticky bits, so a stray one fails the check. A
  // failing ASSERT in here leaves only this helper, and the calling test goes on.
  void expectFolderOwned(const std::string& path, mode_t mode = 0777) {
    struct stat st;
    ASSERT_TRUE(lstatOf(path, &st)) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, kUID) << path;
    EXPECT_EQ(st.st_gid, kGID) << path;
  }

  filetest::ScratchFolder tmp;
  // Under this mask a plain mkdir with 0777 gives 0700. A folder found with 0777 therefore had its
  // mode set explicitly.
  filetest::ScopedUmask mask{077};
};

TEST_F(FileManagerExtraTest, CreatesMissingLevelsWithModeAndOwnerAgainstUmask) {
  const std::string a = tmp / "a";
  ASSERT_EQ(mkdir(a.c_str(), 0750), 0);
  // The mask reduced the mkdir above to 0700, so the mode is set again. 0750 differs from both
  // 0700 and 0777, which makes a changed mode visible.
  ASSERT_EQ(chmod(a.c_str(), 0750), 0);

  Error error;
  ASSERT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(a + "/b/c/file.db", kUID, kGID, &error))
      << error.description();
  expectFolderOwned(a + "/b");
  expectFolderOwned(a + "/b/c");
  // Only the levels above the last component are made, never the file itself.
  EXPECT_FALSE(exists(a + "/b/c/file.db"));

  struct stat st;
  ASSERT_TRUE(lstatOf(a, &st));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);

  // Existing levels are left alone on a second call, also with other ids.
  ASSERT_TRUE(FileManagerExtra::createDirectoryAtPath(a + "/b/c/", false, 1, 1, &error));
  expectFolderOwned(a + "/b/c");
}

TEST_F(FileManagerExtraTest, AbsentPathFails) {
  // A missing path and an empty one must be treated alike. The call with a mount point also shows
  // that a null error pointer is accepted.
  for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Error error;
    EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(path, kUID, kGID, &error));
    EXPECT_EQ(error.domain(), "NSFileManagerExtraErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "ensureParentPathExistsForPath: path is nil");
    EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(path, tmp.path(), kUID, kGID, nullptr));
  }
}

TEST_F(FileManagerExtraTest, NeverCreatesAFolderDirectlyUnderVolumes) {
  const std::string disk = tmp / "Volumes/Disk";
  Error error;
  // The refusal names the level directly below the volumes root, not the deeper folder asked for,
  // and nothing is made.
  EXPECT_FALSE(FileManagerExtra::createDirectoryAtPath(disk + "/a/b", true, kUID, kGID, &error));
  EXPECT_EQ(error.domain(), "NSFileManagerExtraErrorDomain");
  EXPECT_EQ(error.code(), -35);
  EXPECT_EQ(error.description(), "Cannot create directory " + disk + "; must be mounted");
  EXPECT_FALSE(exists(disk));

  // Cleared so that the code checked next cannot be left over from the first call.
  error = Error();
  EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(disk + "/x/file", kUID, kGID, &error));
  EXPECT_EQ(error.code(), -35);
  EXPECT_FALSE(exists(disk));

  // A mounted volume (an existing folder there) is used as it is.
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ASSERT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(disk + "/x/file", kUID, kGID, &error));
  expectFolderOwned(disk + "/x");
}

TEST_F(FileManagerExtraTest, MountPointGuardsOnlyMissingParents) {
  const std::string mount = tmp / "mnt";
  const std::string parent = tmp / "data/folder";

  Error error;
  // Both the parent and the mount point are missing. The check comes before any folder is made, so
  // not even the upper level "data" may appear.
  EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(parent + "/f", mount, kUID, kGID, &error));
  EXPECT_EQ(error.domain(), "NSFileManagerExtraErrorDomain");
  EXPECT_EQ(error.code(), -35);
  EXPECT_EQ(error.description(),
            "Error creating directory " + parent + ": mount point " + mount + " does not exist");
  EXPECT_FALSE(exists(tmp / "data"));

  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  // The parent does not lie below the mount point and the call still succeeds: the mount point
  // only has to exist.
  ASSERT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(parent + "/f", mount, kUID, kGID, &error))
      << error.description();
  expectFolderOwned(parent);

  // An existing parent succeeds whether or not the mount point exists.
  ASSERT_EQ(rmdir(mount.c_str()), 0);
  EXPECT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(parent + "/f", mount, kUID, kGID, &error));
}

TEST_F(FileManagerExtraTest, ExistingNonFolderCountsAsExisting) {
  const std::string file = tmp / "plain";
  filetest::writeFile(file, "x");
  // Success means that something exists at the path, not that it is a folder. The plain file keeps
  // its type and owner, and below it also passes as the parent of "child".
  ASSERT_TRUE(FileManagerExtra::createDirectoryAtPath(file, true, kUID, kGID, nullptr));
  struct stat st;
  ASSERT_TRUE(lstatOf(file, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(file + "/child", kUID, kGID, nullptr));
}

TEST_F(FileManagerExtraTest, MkdirFailureIsReported) {
  const std::string file = tmp / "plain";
  filetest::writeFile(file, "x");
  Error error;
  // Here the file is not the direct parent, so levels must be made below it. The first mkdir, for
  // "a", fails, and the message names that level and not the whole path.
  EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(file + "/a/b/f", kUID, kGID, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOTDIR);
  EXPECT_EQ(error.description().rfind("failed to make directory " + file + "/a: ", 0), 0u)
      << error.description();
}

// A symbolic link planted at any level that the operation looks at is refused
// and its target keeps its owner, mode and contents.
TEST_F(FileManagerExtraTest, SymbolicLinkLevelsAreRefused) {
  const std::string victim = tmp / "victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  // An owner-only folder that belongs to root makes it visible if a call passes its mode or ids
  // through the link.
  ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
  const std::string cache = tmp / "cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (cache + "/link").c_str()), 0);
  // An existence check that follows links would take this one for a missing level, so it needs a
  // case of its own.
  ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (cache + "/dangling").c_str()), 0);

  // Holding each call as a function lets different operations share one set of checks. The
  // functions refer to the local paths, which must outlive the loop.
  struct Case {
    const char* what;
    std::function<bool(Error*)> call;
  };
  const std::vector<Case> cases = {
      {"parent is a link",
       [&](Error* e) { return FileManagerExtra::ensureParentPathExistsForPath(cache + "/link/f", kUID, kGID, e); }},
      {"link above missing levels",
       [&](Error* e) {
         return FileManagerExtra::ensureParentPathExistsForPath(cache + "/link/x/y/f", kUID, kGID, e);
       }},
      {"folder to create is a link",
       [&](Error* e) { return FileManagerExtra::createDirectoryAtPath(cache + "/link", true, kUID, kGID, e); }},
      {"dangling link above missing levels",
       [&](Error* e) {
         return FileManagerExtra::ensureParentPathExistsForPath(cache + "/dangling/x/f", kUID, kGID, e);
       }},
      {"link with a mount point",
       [&](Error* e) {
         // The scratch folder serves as a mount point that exists, so the failure can come only
         // from the link.
         return FileManagerExtra::ensureParentPathExistsForPath(cache + "/link/x/f", tmp.path(), kUID, kGID, e);
       }},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(error.domain(), "UnixErrorDomain") << c.what;
    EXPECT_EQ(error.code(), ELOOP) << c.what;
  }

  struct stat st;
  ASSERT_TRUE(lstatOf(victim, &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  // Nothing may have been made through the link, not even by a call that failed later.
  EXPECT_TRUE(filetest::entries(victim).empty());
  EXPECT_FALSE(exists(tmp / "nowhere"));
}

// The home folder may be a link (a linked home): a folder below it is made
// in the folder the link leads to. A root process takes only root's link so;
// another user's link at the home stays refused.
TEST_F(FileManagerExtraTest, LinkedHomeIsFollowedUnderTheLinkRule) {
  // Copied into a string because setenv may invalidate what getenv returned.
  const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  const std::string real = tmp / "real-home";
  const std::string home = tmp / "home";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), home.c_str()), 0);
  setenv("HOME", home.c_str(), 1);

  Error error;
  EXPECT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(home + "/Restored/Docs/f", kUID, kGID, &error))
      << error.description();
  EXPECT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(home + "/Library/Kiv/f", kUID, kGID, &error))
      << error.description();
  // The levels asked for below the link are found in the real folder. Those under "Library" are
  // owner-only and the others have 0777.
  expectFolderOwned(real + "/Restored/Docs");
  expectFolderOwned(real + "/Library/Kiv", 0700);
  struct stat st;
  ASSERT_TRUE(lstatOf(home, &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  if (geteuid() == 0) {
    // lchown changes the link itself and not the folder it leads to. With a foreign owner the same
    // link that was followed above is now refused.
    ASSERT_EQ(lchown(home.c_str(), 4242, 4343), 0);
    EXPECT_FALSE(FileManagerExtra::ensureParentPathExistsForPath(home + "/Other/f", kUID, kGID, &error));
    EXPECT_EQ(error.code(), ELOOP);
    EXPECT_FALSE(exists(real + "/Other"));
  }
  // HOME belongs to the whole process, so later tests need the former value.
  setenv("HOME", savedHome.c_str(), 1);
}

// The per-user folders are the user's alone: every level made in the
// library folder is owner-only, while folders elsewhere keep 0777. A wider
// folder of the programs' own ("Library/Kiv") is narrowed when something is
// made below it; the user's own "Library" is left as it was.
TEST_F(FileManagerExtraTest, LevelsInTheLibraryFolderAreOwnerOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another owner";
  const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  const std::string home = tmp / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  Error error;
  const std::string cache = home + "/Library/Kiv/Cache.noindex";
  // Nothing below the home exists yet, so this one call makes every level from "Library" down, and
  // the loop checks each of them.
  ASSERT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(cache + "/T/C/packsets/x.db", kUID, kGID, &error))
      << error.description();
  for (const std::string& level : {home + "/Library", home + "/Library/Kiv", cache, cache + "/T",
                                   cache + "/T/C", cache + "/T/C/packsets"}) {
    expectFolderOwned(level, 0700);
  }
  ASSERT_TRUE(FileManagerExtra::createDirectoryAtPath(home + "/Library/Logs/kiv", true, kUID, kGID, &error));
  expectFolderOwned(home + "/Library/Logs", 0700);
  expectFolderOwned(home + "/Library/Logs/kiv", 0700);
  // The name begins with "Library" but is another folder, so the owner-only rule must compare
  // whole path components and not just leading text.
  ASSERT_TRUE(FileManagerExtra::createDirectoryAtPath(home + "/LibraryNot/x", true, kUID, kGID, &error));
  expectFolderOwned(home + "/LibraryNot/x");

  const std::string other = tmp / "other-home";
  // The empty entry makes the home itself, and each parent comes before its child. The chmod
  // undoes the effect of the mask, which would leave 0700 and hide whether a folder is narrowed.
  for (const char* level : {"", "/Library", "/Library/Kiv", "/Library/Kiv/Cache.noindex"}) {
    ASSERT_EQ(mkdir((other + level).c_str(), 0755), 0);
    ASSERT_EQ(chmod((other + level).c_str(), 0755), 0);
  }
  // Opened wide on purpose, so that the later 0700 can come only from the call that makes "T"
  // further down.
  ASSERT_EQ(chmod((other + "/Library/Kiv").c_str(), 0777), 0);
  ASSERT_EQ(chown((other + "/Library/Kiv").c_str(), kUID, kGID), 0);
  setenv("HOME", other.c_str(), 1);
  ASSERT_TRUE(FileManagerExtra::ensureParentPathExistsForPath(other + "/Library/Kiv/Cache.noindex/T/x.db", kUID,
                                                              kGID, &error))
      << error.description();
  expectFolderOwned(other + "/Library/Kiv", 0700);
  expectFolderOwned(other + "/Library/Kiv/Cache.noindex/T", 0700);
  struct stat st;
  ASSERT_TRUE(lstatOf(other + "/Library", &st));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(FileManagerExtraTest, TouchCreatesOrUpdatesWithoutFollowingLinks) {
  const std::string created = tmp / "created";
  Error error;
  ASSERT_TRUE(FileManagerExtra::touchFileAtPath(created, kUID, kGID, &error)) << error.description();
  struct stat st;
  ASSERT_TRUE(lstatOf(created, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // 0777 before the mask of 077
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kGID);

  // An existing file: times move to now, owner stays.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets both times far back, to 1000 seconds after the epoch, so that an update is certain to
  // show without waiting.
  ASSERT_EQ(utimensat(AT_FDCWD, created.c_str(), old, 0), 0);
  ASSERT_TRUE(FileManagerExtra::touchFileAtPath(created, 1, 1, &error));
  ASSERT_TRUE(lstatOf(created, &st));
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  // The update sets whole seconds, so the fraction is 0.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_uid, kUID);

  // A link: its target is neither created nor touched.
  const std::string target = tmp / "target";
  filetest::writeFile(target, "t");
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  ASSERT_EQ(symlink(target.c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "missing").c_str(), (tmp / "dangling").c_str()), 0);
  // Touching a link reports success although nothing is changed, so a true result does not prove
  // that a file exists.
  EXPECT_TRUE(FileManagerExtra::touchFileAtPath(tmp / "link", kUID, kGID, &error));
  EXPECT_TRUE(FileManagerExtra::touchFileAtPath(tmp / "dangling", &error));
  ASSERT_TRUE(lstatOf(target, &st));
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(exists(tmp / "missing"));

  // Unlike the calls for parent folders, touch makes no missing levels, and so the open fails.
  EXPECT_FALSE(FileManagerExtra::touchFileAtPath(tmp / "no/such/file", &error));
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.description().rfind("failed to open " + tmp / "no/such/file", 0), 0u);
}

TEST_F(FileManagerExtraTest, UniqueTempDirectory) {
  std::string created;
  Error error;
  // The X characters are replaced in place, so the result has the template's length and the same
  // start.
  ASSERT_TRUE(FileManagerExtra::createUniqueTempDirectoryWithTemplate(tmp / "work.XXXXXX", &created, &error));
  EXPECT_EQ(created.rfind(tmp / "work.", 0), 0u);
  EXPECT_EQ(created.size(), (tmp / "work.XXXXXX").size());
  struct stat st;
  ASSERT_TRUE(lstatOf(created, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A template without the trailing X characters is refused with EINVAL and is not used as a fixed
  // name.
  EXPECT_FALSE(FileManagerExtra::createUniqueTempDirectoryWithTemplate(tmp / "bad", &created, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), EINVAL);
}

}  // namespace

// Threads that find the same level missing all try to make it and only one mkdir can win. The
// others must take the existing folder as success. The process's own ids are used, so this needs
// no root.
TEST(FileManagerExtraRace, ThreadsCreatingTheSameFolderAllSucceed) {
  char tmpl[] = "/tmp/kiv-race-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // Each round has a new top folder, so all four levels are missing again when its threads start.
  for (int round = 0; round < 20; ++round) {
    std::string file = root + "/r" + std::to_string(round) + "/a/b/c/file";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Each thread has its own error object. The counter is the only thing they change
        // together, and it is atomic.
        Error error;
        if (!FileManagerExtra::ensureParentPathExistsForPath(file, getuid(), getgid(), &error)) ++failures;
      });
    }
    // The threads refer to the path and counter of this round, so they must end before the count
    // is read and the round's variables go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << round;
  }
  std::filesystem::remove_all(root);
}

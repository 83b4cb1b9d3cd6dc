// The folders a restore makes in the home of the user it acts for (the
// library folder, the caches under "Library/Kiv" and the log folders) are
// that user's alone: owner-only and owned by the user, also when root runs
// the restore for the user, so that another local user cannot enter them,
// even in a home that others may enter (0755).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) lchown(entry.path().c_str(), uid, gid);
}

std::set<std::string> foldersBelow(const std::string& root) {
  std::set<std::string> folders;
  if (!fs::exists(root)) return folders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.insert(entry.path().string());
  }
  return folders;
}

// Runs `command` through the shell as uid:gid with no groups; its exit
// status.
int runAs(uid_t uid, gid_t gid, const std::string& command) {
  std::string line = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                     " --clear-groups sh -c '" + command + "' >/dev/null 2>&1";
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RetrieverPrivateFolders, AnotherUserCannotEnterTheFoldersARestoreMade) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act for users";
  if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  uid_t user = 4262;
  while (getpwuid(user) || getgrgid(user) || getpwuid(user + 1) || getgrgid(user + 1)) user += 2;
  const gid_t group = user;
  const uid_t other = user + 1;

  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Documents";
  const std::string home = root + "/home";
  fs::create_directories(source);
  endtoend::writeSeededFile(source + "/a.bin", 5000, 1);
  endtoend::writeSeededFile(source + "/b.bin", 70000, 2);
  fs::create_directories(home);
  fixturebuilder::Options options;
  options.sourcePath = source;
  options.targetPath = root + "/target";
  options.home = home;
  options.encryptionVersion = 3;
  Error error;
  auto backup = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(backup) << error.fullDescription();

  // The home is open to others, as many are; an earlier version left the
  // programs' folder open too.
  chownTree(home, user, group);
  chmod(home.c_str(), 0755);
  chmod(root.c_str(), 0755);
  chmod((home + "/Library").c_str(), 0755);
  chmod((home + "/Library/Kiv").c_str(), 0777);
  const std::set<std::string> before = foldersBelow(home + "/Library");

  for (bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "root run for the user" : "the user's own run");
    const std::string destination = root + (asRoot ? "/as-root" : "/as-user");
    fs::create_directories(destination);
    chown(destination.c_str(), user, group);
    RetrieverParamSet paramSet(endtoend::bucketForFixture(*backup, source), *backup->commitBlobKey,
                               backup->rootItemName, backup->treeVersion, *backup->treeBlobKey, std::nullopt, user,
                               group, false, destination + "/Documents", 3);
    const std::string record = root + "/record.bin";
    ASSERT_TRUE(endtoend::writeRecord(paramSet, record));
    chmod(record.c_str(), 0644);
    // The keychain file must be the reader's (or root's).
    const std::string keychain = home + "/Library/Kiv/config/keychain.json";
    ASSERT_EQ(chown(keychain.c_str(), asRoot ? 0 : user, asRoot ? 0 : group), 0);
    RetrieverScript s;
    s.recordPath = record;
    s.timeoutSeconds = 120;
    s.extraEnv = {"HOME=" + home};
    if (!asRoot) s.wrapper = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                              "--clear-groups"};
    RetrieverRun run = bundle.run(s);
    ASSERT_NE(run.first(5), nullptr) << run.describe();

    std::set<std::string> made;
    for (const std::string& folder : foldersBelow(home + "/Library")) {
      if (!before.count(folder)) made.insert(folder);
    }
    EXPECT_TRUE(made.count(home + "/Library/Kiv/Cache.noindex/" + backup->targetUUID)) << run.describe();
    EXPECT_TRUE(made.count(home + "/Library/Logs/retriever")) << run.describe();
    for (const std::string& folder : made) {
      struct stat st {};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
      EXPECT_EQ(st.st_uid, user) << folder;
      EXPECT_EQ(st.st_gid, group) << folder;
    }
    struct stat kiv {};
    ASSERT_EQ(lstat((home + "/Library/Kiv").c_str(), &kiv), 0);
    EXPECT_EQ(kiv.st_mode & 07777, 0700u);

    for (const std::string& folder :
         {home + "/Library/Kiv", home + "/Library/Kiv/Cache.noindex", home + "/Library/Logs/retriever"}) {
      EXPECT_NE(runAs(other, other, "ls \"" + folder + "\""), 0) << folder << " can be listed by another user";
      EXPECT_NE(runAs(other, other, "touch \"" + folder + "/planted\""), 0) << folder;
      EXPECT_EQ(runAs(user, group, "ls \"" + folder + "\""), 0) << folder << " cannot be listed by its user";
    }
    // The user's own library folder is left as the user made it.
    struct stat library {};
    ASSERT_EQ(lstat((home + "/Library").c_str(), &library), 0);
    EXPECT_EQ(library.st_mode & 07777, 0755u);
  }
}

}  // namespace

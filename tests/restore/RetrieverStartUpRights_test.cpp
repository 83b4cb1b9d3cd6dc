// Whose rights retriever uses at start, as real processes: a set-user-ID
// root copy started by a user gives up root before it logs anything, on the
// failure paths before the record too, and keeps the caller's own groups; a
// root run given another user's home never follows that user's links.
//
// Everything runs in a private mount namespace of this test process: a test
// user (uid 4242, gid 4343, listed by the group database in 4344) exists
// only there, in a copy of /etc bound over the host's, and its home lies on
// a tmpfs that the host never sees.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataIO.h"
#include "keelson/targets/Target.h"
#include "restore/support/PrivateUsers.h"
#include "restore/support/RetrieverHarness.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;
constexpr gid_t kListedGroup = 4344;  // in the group database only
constexpr gid_t kCallerGroup = 4345;  // the caller's own supplementary group

// Every entry below `root` (not following links) owned by uid or gid 0.
std::vector<std::string> rootOwnedEntries(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && (st.st_uid == 0 || st.st_gid == 0)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The regular files below `root`.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) found.push_back(it->path().string());
  }
  return found;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& e : list) s += e + "\n";
  return s;
}

class RetrieverStartUpRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users and mount";
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    // A namespace of this process's own; nothing mounted here reaches the host.
    ASSERT_EQ(users_.enterMountNamespace(), "");

    world_ = bundle_.root() + "/world";
    ASSERT_TRUE(fs::create_directories(world_));
    ASSERT_EQ(mount("kivtest", world_.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    mounted_.push_back(world_);
    home_ = world_ + "/home/kivtest";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);

    // The test user exists in a copy of /etc bound over /etc.
    ASSERT_EQ(users_.bind(world_ + "/etc",
                          "kivtest:x:" + std::to_string(kUser) + ":" + std::to_string(kGroup) + "::" + home_ +
                              ":/usr/sbin/nologin\n",
                          "kivtest:x:" + std::to_string(kGroup) + ":\nkivlisted:x:" + std::to_string(kListedGroup) +
                              ":kivtest\nkivcaller:x:" + std::to_string(kCallerGroup) + ":\n"),
              "");
    struct passwd* pw = getpwuid(kUser);
    ASSERT_TRUE(pw && pw->pw_dir == home_);

    struct statvfs vfs {};
    suidAllowed_ = statvfs(bundle_.root().c_str(), &vfs) == 0 && !(vfs.f_flag & ST_NOSUID);
  }

  void TearDown() override {
    users_.unbind();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  void makeRetrieverSetUserIDRoot() {
    ASSERT_EQ(chown(bundle_.retrieverPath().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(bundle_.retrieverPath().c_str(), 04755), 0);
  }

  // A record that ends after a backup set whose property list is empty: the
  // backup set cannot be built, message 6 and 7 follow.
  std::string writeGarbageRecord() const {
    auto target = Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607",
                                 URL::fileURLWithPath(bundle_.root() + "/no-such-target"),
                                 TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false,
                                 std::nullopt, false, 4);
    Data bytes;
    target->writeTo(bytes);
    DataIO::write(Data(), bytes);
    std::string path = bundle_.root() + "/garbage.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), 0644);
    return path;
  }

  // A parent that is not the application's main executable.
  std::string strayParent() const {
    std::string stray = bundle_.root() + "/elsewhere/Kiv";
    fs::create_directories(fs::path(stray).parent_path());
    fs::copy_file(bundle_.parentPath(), stray, fs::copy_options::overwrite_existing);
    chmod(stray.c_str(), 0755);
    return stray;
  }

  RetrieverScript asUser(std::vector<std::string> groups = {"--clear-groups"}) const {
    RetrieverScript s;
    s.timeoutSeconds = 30;
    // Not the user's home: a set-user-ID run takes the passwd entry's.
    s.extraEnv = {"HOME=" + world_ + "/decoy"};
    s.wrapper = {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup)};
    s.wrapper.insert(s.wrapper.end(), groups.begin(), groups.end());
    return s;
  }

  RetrieverBundle bundle_;
  endtoend::PrivateUsers users_;
  std::string world_, home_;
  std::vector<std::string> mounted_;
  bool suidAllowed_ = false;
};

}  // namespace

// The failure paths before and at the record: whatever gets logged, root
// has been given up first, so every folder and file made in the user's home
// is the user's, and nothing appears in the decoy HOME.
TEST_F(RetrieverStartUpRights, SetUserIDFailuresBeforeTheRecordCreateNothingAsRoot) {
  if (!suidAllowed_) GTEST_SKIP() << "the temporary folder is mounted nosuid";
  makeRetrieverSetUserIDRoot();
  fs::create_directories(world_ + "/decoy");
  struct Case {
    const char* name;
    bool wrongParent;
    bool garbageRecord;
    std::vector<int> types;
    int exitStatus;
    bool logged;
  };
  const Case cases[] = {
      {"wrong parent", true, false, {6, 7}, 0, true},
      {"end of input instead of the record", false, false, {6}, 1, false},
      {"unreadable record", false, true, {6, 7}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/Library");
    RetrieverScript s = asUser();
    if (c.garbageRecord) s.recordPath = writeGarbageRecord();
    RetrieverRun run = c.wrongParent ? bundle_.runWithParent(strayParent(), s) : bundle_.run(s);
    EXPECT_EQ(run.types(), c.types) << run.describe();
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.describe();
    EXPECT_EQ(joined(rootOwnedEntries(home_)), "") << run.describe();
    std::vector<std::string> logs = filesBelow(home_);
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u) << joined(logs) << run.describe();
      EXPECT_EQ(logs[0].rfind(home_ + "/Library/Logs/retriever/retriever ", 0), 0u) << logs[0] << run.describe();
      struct stat st {};
      ASSERT_EQ(lstat(logs[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(st.st_gid, kGroup);
    }
    EXPECT_TRUE(fs::is_empty(world_ + "/decoy")) << run.describe();
  }
}

// The caller's supplementary groups are kept as they were: a group that
// the group database lists for the user but that the caller did not have
// gives no access, and the caller's own group does.
TEST_F(RetrieverStartUpRights, SetUserIDRunKeepsTheCallersOwnGroups) {
  if (!suidAllowed_) GTEST_SKIP() << "the temporary folder is mounted nosuid";
  makeRetrieverSetUserIDRoot();
  // The log folder is writable through one group only.
  const std::string logs = home_ + "/Library/Logs";
  struct Case {
    gid_t logsGroup;
    bool logged;
  };
  for (const Case& c : {Case{kListedGroup, false}, Case{kCallerGroup, true}}) {
    SCOPED_TRACE("Logs writable by group " + std::to_string(c.logsGroup));
    fs::remove_all(home_ + "/Library");
    fs::create_directories(logs);
    ASSERT_EQ(chown((home_ + "/Library").c_str(), kUser, kGroup), 0);
    ASSERT_EQ(chown(logs.c_str(), 0, c.logsGroup), 0);
    ASSERT_EQ(chmod(logs.c_str(), 0070), 0);
    RetrieverRun run = bundle_.runWithParent(strayParent(), asUser({"--groups=" + std::to_string(kCallerGroup)}));
    EXPECT_EQ(run.types(), (std::vector<int>{6, 7})) << run.describe();
    EXPECT_EQ(fs::exists(logs + "/retriever"), c.logged) << run.describe();
  }
}

// A root run (sudo keeping HOME) with another user's home whose "Library"
// is that user's link to a root-only folder: the log set-up creates nothing
// there (the caches follow the same rule; their own tests show it).
TEST_F(RetrieverStartUpRights, RootRunDoesNotFollowAnotherUsersLibraryLink) {
  const std::string rootOnly = world_ + "/rootonly";
  ASSERT_TRUE(fs::create_directories(rootOnly));
  ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(symlink(rootOnly.c_str(), (home_ + "/Library").c_str()), 0);
  ASSERT_EQ(lchown((home_ + "/Library").c_str(), kUser, kGroup), 0);

  RetrieverScript s;
  s.timeoutSeconds = 30;
  s.extraEnv = {"HOME=" + home_};
  s.recordPath = writeGarbageRecord();
  RetrieverRun run = bundle_.run(s);
  EXPECT_EQ(run.types(), (std::vector<int>{6, 7})) << run.describe();
  EXPECT_EQ(run.exitStatus, 0) << run.describe();
  EXPECT_TRUE(fs::is_empty(rootOnly)) << joined(filesBelow(rootOnly));
  EXPECT_TRUE(fs::is_symlink(home_ + "/Library"));
}

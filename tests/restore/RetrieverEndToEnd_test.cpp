// Whole restores through the real program: a folder backed up by the
// fixture builder into a folder target, restored by retriever under the
// fake parent, and compared with the original.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/targets/Target.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/PrivateUsers.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, size_t size, unsigned seed, mode_t mode) {
  endtoend::writeSeededFile(path, size, seed, 7, 'a');
  chmod(path.c_str(), mode);
}

class RetrieverEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Documents";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/nested/deeper");
    fs::create_directories(home_);
    writeFile(source_ + "/empty.txt", 0, 1, 0640);
    writeFile(source_ + "/one.bin", 1, 2, 0600);
    writeFile(source_ + "/page.bin", 4096, 3, 0644);
    writeFile(source_ + "/nested/large.bin", 3 * 1024 * 1024 + 17, 4, 0755);
    writeFile(source_ + "/nested/deeper/note.txt", 1000, 5, 0444);
    symlink("../page.bin", (source_ + "/nested/link-to-page").c_str());
    symlink("/nowhere/at/all", (source_ + "/dangling").c_str());
    xattrsSupported_ = setxattr((source_ + "/page.bin").c_str(), "user.kiv.test", "value", 5, 0) == 0;
    if (getuid() == 0) lchown((source_ + "/one.bin").c_str(), 1234, 2345);
    long nsec = 123456789;
    for (const char* p : {"/empty.txt", "/one.bin", "/page.bin", "/nested/large.bin", "/nested/deeper/note.txt",
                          "/nested/link-to-page", "/dangling", "/nested/deeper", "/nested"}) {
      endtoend::setTimes(source_ + p, 1500000000 + (nsec % 1000), nsec);
      nsec += 111111;
    }
    endtoend::setTimes(source_, 1600000000, 5);
  }

  fixturebuilder::Result backUp(int32_t encryptionVersion, int32_t compression) {
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.targetPath = root_ + "/target-" + std::to_string(encryptionVersion) + "-" + std::to_string(compression);
    options.home = home_;
    options.encryptionVersion = encryptionVersion;
    options.compressionType = compression;
    Error error;
    auto result = fixturebuilder::buildFixture(options, &error);
    EXPECT_TRUE(result) << error.fullDescription();
    return result ? *result : fixturebuilder::Result{};
  }

  std::string writeRecord(const fixturebuilder::Result& r, const std::string& destination,
                          std::optional<std::string> nodeName = std::nullopt, uid_t uid = getuid(),
                          gid_t gid = getgid()) {
    RetrieverParamSet ps(endtoend::bucketForFixture(r, source_), *r.commitBlobKey, r.rootItemName, r.treeVersion,
                         *r.treeBlobKey, nodeName, uid, gid, false, destination, 3);
    std::string path = root_ + "/record.bin";
    endtoend::writeRecord(ps, path);
    return path;
  }

  RetrieverRun restore(const std::string& record, int cancelType = -1) {
    RetrieverScript s;
    s.recordPath = record;
    s.cancelType = cancelType;
    s.timeoutSeconds = 120;
    s.extraEnv = {"HOME=" + home_};
    return bundle_.run(s);
  }

  int compare(const std::string& restored) { return endtoend::compareTrees(source_, restored); }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  bool xattrsSupported_ = false;
};

}  // namespace

TEST_F(RetrieverEndToEnd, WholeTreeForEachEncryptionVersionAndCompression) {
  struct Case {
    int32_t version, compression;
  } cases[] = {{1, kCompressionTypeGzip}, {2, kCompressionTypeNone}, {3, kCompressionTypeLZ4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "encryption " << c.version << " compression " << c.compression);
    fixturebuilder::Result r = backUp(c.version, c.compression);
    ASSERT_TRUE(r.commitBlobKey);
    std::string destination = root_ + "/restored-" + std::to_string(c.version) + "/Documents";
    RetrieverRun run = restore(writeRecord(r, destination));
    ASSERT_NE(run.first(5), nullptr) << run.describe();
    EXPECT_EQ(run.first(4), nullptr) << run.describe();
    EXPECT_EQ(run.types().back(), 7);
    EXPECT_EQ(run.exitStatus, 0);
    const RetrieverMessage* modTimes = nullptr;
    for (const auto& m : run.messages)
      if (m.type == 1 && m.text() == "Restoring modification times") modTimes = &m;
    EXPECT_NE(modTimes, nullptr) << run.describe();
    EXPECT_EQ(compare(destination), 0) << run.describe();
    if (xattrsSupported_) {
      char value[16] = {};
      EXPECT_EQ(getxattr((destination + "/page.bin").c_str(), "user.kiv.test", value, sizeof value), 5);
      EXPECT_STREQ(value, "value");
    }
  }
}

TEST_F(RetrieverEndToEnd, SingleFileAndCancel) {
  fixturebuilder::Result r = backUp(3, kCompressionTypeLZ4);
  ASSERT_TRUE(r.commitBlobKey);

  // One entry of the root tree, restored at the destination path itself.
  std::string single = root_ + "/single/copy-of-page.bin";
  RetrieverRun run = restore(writeRecord(r, single, std::string("page.bin")));
  ASSERT_NE(run.first(5), nullptr) << run.describe();
  for (const auto& m : run.messages) EXPECT_NE(m.text(), "Restoring modification times");
  struct stat st {}, want {};
  ASSERT_EQ(lstat(single.c_str(), &st), 0);
  ASSERT_EQ(lstat((source_ + "/page.bin").c_str(), &want), 0);
  EXPECT_EQ(st.st_size, want.st_size);
  EXPECT_EQ(st.st_mode, want.st_mode);
  EXPECT_EQ(st.st_mtim.tv_nsec / 1000, want.st_mtim.tv_nsec / 1000);

  // A cancel answered to the first progress message: the file being written
  // fails, no more items are handed out, and the restore ends with the cancel
  // error after asking once more.
  std::string destination = root_ + "/cancelled/Documents";
  run = restore(writeRecord(r, destination), /*cancelType=*/2);
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe();
  EXPECT_EQ(fail->fields[0], "\"RetrieverErrorDomain\"");
  EXPECT_EQ(fail->fields[1], "-7");
  EXPECT_EQ(fail->fields[2], "\"cancel requested\"");
  EXPECT_EQ(run.first(5), nullptr);
  EXPECT_EQ(run.exitStatus, 0);
}

namespace {

void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) lchown(e.path().c_str(), uid, gid);
}

}  // namespace

// Run as a plain user: either directly, or through a set-user-ID root
// retriever that must give up root for that user before touching any path
// (and then takes the home folder from the user's passwd entry, not from
// HOME). Owner changes to the recorded owners fail item by item; the data
// are all restored, owned by the user.
TEST_F(RetrieverEndToEnd, PlainUserAndSetUserIDRuns) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  // A user of our own whose passwd home is the test's home folder. It
  // exists only in this test's mount namespace, in a copy of /etc bound
  // over /etc, with ids the host's databases do not use.
  uid_t user = 4252;
  while (getpwuid(user) || getgrgid(user)) ++user;
  const gid_t group = user;
  const std::string name = "kivrestore";
  const std::string ids = std::to_string(user) + ":" + std::to_string(group);
  endtoend::PrivateUsers users;
  ASSERT_EQ(users.enterMountNamespace(), "");
  ASSERT_EQ(users.bind(root_ + "/etc", name + ":x:" + ids + "::" + home_ + ":/usr/sbin/nologin\n",
                       name + ":x:" + std::to_string(group) + ":\n"),
            "");
  struct passwd* pw = getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(pw->pw_uid, user);
  ASSERT_EQ(pw->pw_dir, home_);

  fixturebuilder::Result r = backUp(3, kCompressionTypeLZ4);
  ASSERT_TRUE(r.commitBlobKey);
  chownTree(home_, user, group);
  chmod(root_.c_str(), 0755);
  struct statvfs vfs {};
  const bool suidAllowed = statvfs(root_.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_NOSUID);
  for (bool setUserID : {false, true}) {
    SCOPED_TRACE(setUserID ? "set-user-ID retriever" : "plain retriever");
    if (setUserID && !suidAllowed) continue;  // the temporary folder is mounted nosuid
    if (setUserID) {
      ASSERT_EQ(chown(bundle_.retrieverPath().c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(bundle_.retrieverPath().c_str(), 04755), 0);
    }
    std::string parentFolder = root_ + (setUserID ? "/as-setuid" : "/as-user");
    fs::create_directories(parentFolder);
    chown(parentFolder.c_str(), user, group);
    std::string destination = parentFolder + "/Documents";
    // The application sends the user's own ids for the caches it creates.
    std::string record = writeRecord(r, destination, std::nullopt, user, group);
    chmod(record.c_str(), 0644);
    RetrieverScript s;
    s.recordPath = record;
    s.timeoutSeconds = 120;
    // A set-user-ID run must not take this: it is not the user's home.
    s.extraEnv = {"HOME=" + (setUserID ? root_ + "/not-the-home" : home_)};
    s.wrapper = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                 "--clear-groups"};
    RetrieverRun run = bundle_.run(s);
    ASSERT_NE(run.first(5), nullptr) << run.describe();
    // Every file, link and folder recorded as root's (or 1234's) fails its
    // owner change.
    size_t ownerFailures = 0;
    for (const auto& m : run.messages)
      if (m.type == 4 && m.text().find("Operation not permitted") != std::string::npos) ++ownerFailures;
    EXPECT_GE(ownerFailures, 5u) << run.describe();
    struct stat st {};
    ASSERT_EQ(lstat((destination + "/nested/large.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_size, 3 * 1024 * 1024 + 17);
    for (const char* file : {"/page.bin", "/nested/large.bin", "/nested/deeper/note.txt"}) {
      std::ifstream a(source_ + file, std::ios::binary), b(destination + file, std::ios::binary);
      std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
      EXPECT_EQ(x, y) << file;
    }
  }
}

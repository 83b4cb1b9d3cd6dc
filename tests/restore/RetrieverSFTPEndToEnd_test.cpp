// Whole restores from an SFTP target through the real program: the fixture
// builder backs a folder up onto OpenSSH's sshd through the SFTP adapter,
// and retriever (with its two workers for SFTP targets) restores it under
// the fake parent, once signing in with a password and once with a key file
// and its pass phrase; the restored tree must equal the original. A server
// whose data files never end is stopped at the read bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/sftp/support/SSHTestServer.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/targets/Target.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;
using ::testing::Lt;
using ::testing::Optional;
using sshtest::SSHTestEnvironment;
using sshtest::SSHTestServer;

namespace {

void writeFile(const std::string& path, size_t size, unsigned seed, mode_t mode) {
  endtoend::writeSeededFile(path, size, seed, 5, 'k');
  chmod(path.c_str(), mode);
}

class RetrieverSFTPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = sshtest::processEnvironment(&reason_);
    if (!environment_) GTEST_SKIP() << reason_;
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    fs::create_directories(source_ + "/2019/summer");
    fs::create_directories(source_ + "/empty folder");
    writeFile(source_ + "/empty", 0, 1, 0644);
    writeFile(source_ + "/small.txt", 300, 2, 0640);
    writeFile(source_ + "/2019/big.raw", 2 * 1024 * 1024 + 333, 3, 0600);
    writeFile(source_ + "/2019/summer/beach.jpg", 150000, 4, 0444);
    symlink("../small.txt", (source_ + "/2019/link").c_str());
    setxattr((source_ + "/small.txt").c_str(), "user.kiv.note", "sand", 4, 0);
    long nsec = 987654321;
    for (const char* p : {"/empty", "/small.txt", "/2019/big.raw", "/2019/summer/beach.jpg", "/2019/link",
                          "/2019/summer", "/2019", "/empty folder"}) {
      endtoend::setTimes(source_ + p, 1400000000, nsec);
      nsec -= 1111111;
    }
    endtoend::setTimes(source_, 1410000000, 42);

    sshd_ = std::make_unique<SSHTestServer>(*environment_, environment_->hostKeyPath("host_a"),
                                            SSHTestServer::Methods{true, false, true});
    std::string why;
    ASSERT_TRUE(sshd_->start(&why)) << why;
  }

  // Backs the source up onto the server under a folder of its own.
  fixturebuilder::Result backUp(const std::string& folder, const std::string& secret,
                                std::optional<std::string> passphrase) {
    home_ = root_ + "/home-" + folder;
    fs::create_directories(home_);
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = "sftp://" + std::string(SSHTestEnvironment::kUserName) + "@127.0.0.1:" +
                       std::to_string(sshd_->port()) + environment_->home() + "/" + folder;
    options.secret = secret;
    options.passphrase = std::move(passphrase);
    options.home = home_;
    options.encryptionVersion = 3;
    options.compressionType = kCompressionTypeLZ4;
    Error error;
    auto result = fixturebuilder::buildFixture(options, &error);
    EXPECT_TRUE(result) << error.fullDescription() << "\n" << sshd_->logText();
    return result ? *result : fixturebuilder::Result{};
  }

  std::string writeRecord(const fixturebuilder::Result& r, const std::string& destination) {
    std::shared_ptr<Bucket> bucket = endtoend::bucketForFixture(r, source_);
    EXPECT_EQ(bucket->target()->targetType(), kTargetTypeSFTP);
    std::string path = root_ + "/record.bin";
    endtoend::writeRecord(endtoend::paramSetForFixture(bucket, r, destination, 4), path);
    return path;
  }

  // `signIn` is the server's log text for the method retriever must use.
  RetrieverRun restore(const fixturebuilder::Result& r, const std::string& destination) {
    RetrieverScript script;
    script.recordPath = writeRecord(r, destination);
    script.timeoutSeconds = 180;
    script.logLevel = 4;
    script.extraEnv = {"HOME=" + home_};
    return bundle_.run(script);
  }

  void restoreAndCompare(const fixturebuilder::Result& r, const std::string& name, const std::string& signIn) {
    ASSERT_TRUE(r.commitBlobKey);
    const size_t logBefore = sshd_->logText().size();
    const std::string destination = root_ + "/restored-" + name + "/Photos";
    RetrieverRun run = restore(r, destination);
    ASSERT_NE(run.first(5), nullptr) << run.describe() << "\n" << sshd_->logText();
    EXPECT_EQ(run.first(4), nullptr) << run.describe();
    EXPECT_EQ(run.exitStatus, 0);
    // Nothing was read from a local copy: retriever signed in itself.
    const std::string serverLog = sshd_->logText().substr(logBefore);
    EXPECT_NE(serverLog.find(signIn + " for " + SSHTestEnvironment::kUserName), std::string::npos) << serverLog;
    EXPECT_EQ(endtoend::compareTrees(source_, destination), 0) << run.describe();
  }

  // Starts sshd again on its port with the scripted SFTP peer in `mode`
  // (see sftp_peer.py) as its subsystem, and empties the local cache.
  void restartWithPeer(const std::string& name, const std::string& mode) {
    const std::string modeFile = environment_->folder() + "/sftp-peer-mode-" + name;
    ASSERT_TRUE(sshtest::writeFile(modeFile, mode + "\n", 0644));
    sshd_->stop();
    sshd_ = std::make_unique<SSHTestServer>(*environment_, environment_->hostKeyPath("host_a"),
                                            SSHTestServer::Methods{true, false, true}, sshd_->port());
    const std::string peer =
        (fs::path(__FILE__).parent_path().parent_path() / "keelson/sftp/support/sftp_peer.py").string();
    sshd_->setSFTPCommand("/usr/bin/python3 " + sshtest::quoted(peer) + " " + sshtest::quoted(modeFile));
    std::string why;
    ASSERT_TRUE(sshd_->start(&why)) << why;
    std::error_code ec;
    fs::remove_all(home_ + "/Library/Kiv/Cache.noindex", ec);
  }

  SSHTestEnvironment* environment_ = nullptr;
  std::string reason_;
  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  std::unique_ptr<SSHTestServer> sshd_;
};

}  // namespace

TEST_F(RetrieverSFTPEndToEnd, RestoresABackupSignedInWithAPassword) {
  fixturebuilder::Result r = backUp("backups-password", SSHTestEnvironment::kPassword, std::nullopt);
  // The backup data sit on the server, readable by the SSH user only.
  const std::string stored = environment_->home() + "/backups-password/" + r.computerUUID;
  struct stat st {};
  ASSERT_EQ(lstat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, SSHTestEnvironment::kUID);
  restoreAndCompare(r, "password", "Accepted password");
}

TEST_F(RetrieverSFTPEndToEnd, RestoresABackupSignedInWithAKeyFile) {
  const std::string key = environment_->folder() + "/user_ed25519";
  fixturebuilder::Result r = backUp("backups-key", key, std::string(sshtest::kKeyPassphrase));
  restoreAndCompare(r, "key", "Accepted publickey");
}

// The server answers every read of a data pack or a standalone object with
// bytes without end (each is a link to /dev/zero, which the server reads as
// a file of size 0). Each read stops at its bound, so the run ends soon and
// small with a clear error; an honest run afterwards restores bit-exact.
TEST_F(RetrieverSFTPEndToEnd, DataFilesWithoutEndAreStoppedAtTheirBound) {
  fixturebuilder::Result r = backUp("backups-endless", SSHTestEnvironment::kPassword, std::nullopt);
  ASSERT_TRUE(r.commitBlobKey);
  const std::string stored = environment_->home() + "/backups-endless/" + r.computerUUID;
  std::vector<std::string> replaced;
  for (const auto& entry : fs::recursive_directory_iterator(stored)) {
    if (!entry.is_regular_file()) continue;
    const std::string folder = entry.path().parent_path().filename().string();
    const bool blobsPack = entry.path().extension() == ".pack" && folder.ends_with("-blobs");
    const bool standalone = entry.path().string().find("/objects/") != std::string::npos;
    if (blobsPack || standalone) replaced.push_back(entry.path().string());
  }
  ASSERT_FALSE(replaced.empty());
  for (const std::string& path : replaced) {
    fs::rename(path, path + ".honest");
    fs::create_symlink("/dev/zero", path);
  }

  // Nothing cached from the backup: every pack is read from the server.
  std::error_code ec;
  fs::remove_all(home_ + "/Library/Kiv/Cache.noindex", ec);
  const auto start = std::chrono::steady_clock::now();
  RetrieverRun run = restore(r, root_ + "/restored-endless/Photos");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(seconds, 60.0) << run.describe();
  EXPECT_THAT(run.peakResidentKiB, Optional(Lt(256 * 1024)));  // KiB
  // Each file whose data never end fails with the path and the bound.
  ASSERT_NE(run.first(4), nullptr) << run.describe();
  for (const RetrieverMessage& m : run.messages) {
    if (m.type != 4) continue;
    EXPECT_NE(m.text().find("sftp read(" + stored + "/"), std::string::npos) << m.text();
    EXPECT_NE(m.text().find(" it may have"), std::string::npos) << m.text();
  }

  for (const std::string& path : replaced) {
    fs::remove(path);
    fs::rename(path + ".honest", path);
  }
  restoreAndCompare(r, "after-endless", "Accepted password");
}

// A pack set folder that holds more than a million more names than its
// packs (index names, which name no pack of their own, so the restore
// only lists them): the scripted SFTP peer serves the backup and adds them
// to the blobs pack set's listing. The listing ends, is used, and the
// restore is bit-exact within 1 GiB of memory.
TEST_F(RetrieverSFTPEndToEnd, APackSetFolderOfMoreThanAMillionNamesIsListedAndRestoredFrom) {
  fixturebuilder::Result r = backUp("backups-many", SSHTestEnvironment::kPassword, std::nullopt);
  ASSERT_TRUE(r.commitBlobKey);
  ASSERT_NO_FATAL_FAILURE(restartWithPeer("many", "listing-many 1100000 -blobs index-only"));
  const std::string destination = root_ + "/restored-many/Photos";
  RetrieverRun run = restore(r, destination);
  ASSERT_NE(run.first(5), nullptr) << run.describe();
  EXPECT_EQ(run.first(4), nullptr) << run.describe();
  EXPECT_EQ(endtoend::compareTrees(source_, destination), 0) << run.describe();
  ASSERT_TRUE(run.peakResidentKiB);
  std::printf("restore with a pack set folder of 1,100,000 more names: peak %ld MiB\n", *run.peakResidentKiB / 1024);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(*run.peakResidentKiB, 1024 * 1024);
#endif
}

// A server that answers everything (sign-in, listings, stats, the trees and
// the indexes) but the reads of data packs ends the restore about one retry
// bound after its data stopped, with message 6 naming the target, however
// many files still wait for that data.
TEST_F(RetrieverSFTPEndToEnd, AServerThatServesAllButDataEndsTheRestoreWithinAboutTheBound) {
  fixturebuilder::Result r = backUp("backups-nodata", SSHTestEnvironment::kPassword, std::nullopt);
  ASSERT_TRUE(r.commitBlobKey);
  ASSERT_NO_FATAL_FAILURE(restartWithPeer("nodata", "stall-packs -blobs"));
  // A one-second time-out ends each unanswered read quickly; the bound is
  // four seconds.
  endtoend::writeHTTPTimeout(home_, 1);
  constexpr int kRetrySeconds = 4;
  RetrieverScript script;
  script.recordPath = writeRecord(r, root_ + "/restored-nodata/Photos");
  script.timeoutSeconds = 180;
  script.extraEnv = {"HOME=" + home_, "KIV_TEST_RETRY_LIMIT_SECONDS=" + std::to_string(kRetrySeconds)};
  const auto start = std::chrono::steady_clock::now();
  RetrieverRun run = bundle_.run(script);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_EQ(fail->fields[1], std::to_string(Retriever::kErrorTargetGone)) << run.describe();
  EXPECT_NE(fail->fields[2].find("nothing has come from "), std::string::npos) << fail->fields[2];
  EXPECT_LT(seconds, 6 * kRetrySeconds) << run.describe();
}

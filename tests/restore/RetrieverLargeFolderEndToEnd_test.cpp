// Whole restores of a large folder through the real program: one folder of
// 84,000 files, whose tree record is above 32 MiB and whose trees pack is
// more than twice as large as any pack of small objects may be, backed up
// once per tree compression (LZ4 and gzip) into a folder target, copied
// through each remote target's adapter into its peer (s3rver, sshd, and the
// loopback fakes of B2, Dropbox, OneDrive and Google Cloud Storage),
// restored by retriever under the fake parent and compared with the
// original. A pack answer one byte above its listed size is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "keelson/b2/support/B2Fake.h"
#include "keelson/dropbox/support/DropboxFake.h"
#include "keelson/googlecloudstorage/support/GCSFake.h"
#include "keelson/onedrive/support/GraphFake.h"
#include "keelson/keychain/AppKeychain.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/sftp/support/SSHTestServer.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "repo/ObjectLimits.h"
#include "repo/Repo.h"
#include "repo/Tree.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/LargeFolderBackup.h"
#include "restore/support/RetrieverHarness.h"

namespace fs = std::filesystem;

namespace {

const int32_t kTreeCompressions[] = {kCompressionTypeLZ4, kCompressionTypeGzip};

// The largest pack of the backup's trees pack set in its folder target
// (the one that holds the folder's tree): its size, and in `*name` its file
// name.
uint64_t treesPackSize(const endtoend::LargeFolderBackup& backup, std::string* name = nullptr) {
  uint64_t largest = 0;
  const std::string packs = backup.targetFolder + "/" + backup.result.computerUUID + "/packsets/" +
                            backup.result.bucketUUID + "-trees";
  for (const fs::directory_entry& entry : fs::directory_iterator(packs)) {
    if (entry.path().extension() != ".pack" || entry.file_size() <= largest) continue;
    largest = entry.file_size();
    if (name) *name = entry.path().filename().string();
  }
  return largest;
}

// Sets the connect-to and CA hooks in this process (the copy to a fake
// runs here) while it lives.
class ScopedHooks {
 public:
  ScopedHooks(const std::string& connectTo, const std::string& caFile) {
    setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
    setenv("KIV_TEST_CA_FILE", caFile.c_str(), 1);
    env_ = {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + caFile};
  }
  ~ScopedHooks() {
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }
  const std::vector<std::string>& environment() const { return env_; }

 private:
  std::vector<std::string> env_;
};

std::string connectToHosts(const std::vector<std::string>& hosts, int port) {
  std::string text;
  for (const std::string& host : hosts) {
    text += (text.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port);
  }
  return text;
}

class RetrieverLargeFolderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { root_ = bundle_.root(); }

  // The target a restore reads from: its endpoint and secret, and what
  // retriever's environment needs to reach it.
  struct Remote {
    std::string endpoint;
    std::string secret;
    std::optional<std::string> passphrase;
    std::vector<std::string> environment;
    int32_t targetType;
  };

  // A copy of a backup at a remote target, and the home a restore of it
  // runs in.
  struct Copy {
    fixturebuilder::Result result;
    std::string home;
  };

  // Copies the backup to the remote target into `*copy`; whether it could.
  bool copyTo(const endtoend::LargeFolderBackup& backup, const Remote& remote, Copy* copy) {
    copy->home = root_ + "/home" + std::to_string(++runs_);
    Error error;
    std::optional<fixturebuilder::Result> r =
        endtoend::copyToTarget(backup, remote.endpoint, remote.secret, remote.passphrase, copy->home, &error);
    EXPECT_TRUE(r) << error.fullDescription();
    if (!r) return false;
    EXPECT_EQ(r->bucket->target()->targetType(), remote.targetType);
    copy->result = std::move(*r);
    return true;
  }

  // Restores the copy into a new folder `*destination`, with nothing
  // cached from an earlier run.
  RetrieverRun restore(const Copy& copy, const Remote& remote, std::string* destination) {
    std::error_code ec;
    fs::remove_all(copy.home + "/Library/Kiv/Cache.noindex", ec);
    const std::string tag = std::to_string(++runs_);
    *destination = root_ + "/restored" + tag + "/" + copy.result.rootItemName;
    const std::string record = root_ + "/record" + tag + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(copy.result.bucket, copy.result, *destination, 3), record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 240;
    script.extraEnv = remote.environment;
    script.extraEnv.push_back("HOME=" + copy.home);
    return bundle_.run(script);
  }

  // Both backups (LZ4 and gzip trees) restore bit-exact from the remote;
  // `*lz4Copy` (when given) gets the copy of the first.
  void restoresBitExactFrom(const Remote& remote, Copy* lz4Copy = nullptr) {
    for (int32_t compression : kTreeCompressions) {
      SCOPED_TRACE(compression == kCompressionTypeLZ4 ? "LZ4 trees" : "gzip trees");
      std::string failure;
      std::optional<endtoend::LargeFolderBackup> backup = endtoend::largeFolderBackup(compression, &failure);
      ASSERT_TRUE(backup) << failure;
      Copy copy;
      ASSERT_TRUE(copyTo(*backup, remote, &copy));
      std::string destination;
      RetrieverRun run = restore(copy, remote, &destination);
      ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, backup->source, destination));
      if (lz4Copy && compression == kCompressionTypeLZ4) *lz4Copy = copy;
    }
  }

  RetrieverBundle bundle_;
  std::string root_;
  int runs_ = 0;
};

}  // namespace

TEST_F(RetrieverLargeFolderEndToEnd, TheFolderTreeIsAboveTheGeneralBoundsAndItsPackAboveEveryPackOfSmallObjects) {
  for (int32_t compression : kTreeCompressions) {
    SCOPED_TRACE(compression);
    std::string failure;
    std::optional<endtoend::LargeFolderBackup> backup = endtoend::largeFolderBackup(compression, &failure);
    ASSERT_TRUE(backup) << failure;
    ASSERT_EQ(backup->result.treeBlobKey->compressionType(), compression);
    // The trees pack is more than twice what a pack of 5,000,000 bytes of
    // small objects and one of under 65,536 bytes may hold.
    EXPECT_GT(treesPackSize(*backup), 2 * ObjectLimits::kMaxBlobsPackLength);

    // The root tree, read back from the folder target, is one record above
    // the general body bound of 32 MiB.
    fixturebuilder::detail::ScopedHome home(root_ + "/home-check");
    Error error;
    std::shared_ptr<Bucket> bucket = endtoend::bucketForFixture(backup->result, backup->source);
    ASSERT_TRUE(fixturebuilder::detail::writeKeychainItems(
        root_ + "/home-check/Library/Kiv/config/keychain.json",
        {{Target::kSecretLabel, backup->result.targetUUID, "unused"},
         {AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName(
              bucket->target()->endpoint().lastPathComponent(), backup->result.computerUUID),
          backup->result.computerUUID, backup->password}},
        &error))
        << error.fullDescription();
    std::unique_ptr<Repo> repo = Repo::create(bucket, nullptr, nullptr, nullptr, &error);
    ASSERT_TRUE(repo) << error.fullDescription();
    uint64_t recordLength = 0;
    std::shared_ptr<Tree> tree = repo->treeForBlobKey(*backup->result.treeBlobKey, &recordLength, &error);
    ASSERT_TRUE(tree) << error.fullDescription();
    EXPECT_GT(recordLength, 32u * 1024 * 1024);
    EXPECT_EQ(tree->nodes().size(), static_cast<size_t>(endtoend::LargeFolderBackup::kFileCount));
  }
}

TEST_F(RetrieverLargeFolderEndToEnd, FromS3AndAPackAnswerAboveItsListedSizeIsRefused) {
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket("large-folder", std::nullopt, nullptr, &error)) << error.fullDescription();
  const Remote remote{"http://S3RVER@127.0.0.1:" + std::to_string(peer.port()) + "/large-folder", "S3RVER",
                      std::nullopt, {}, kTargetTypeS3Compatible};
  Copy copy;
  ASSERT_NO_FATAL_FAILURE(restoresBitExactFrom(remote, &copy));

  // The largest pack, restored above from its listed size, is refused as
  // soon as an answer for it announces one byte more, or sends it.
  std::string failure;
  std::optional<endtoend::LargeFolderBackup> backup = endtoend::largeFolderBackup(kCompressionTypeLZ4, &failure);
  ASSERT_TRUE(backup) << failure;
  std::string packName;
  const uint64_t packSize = treesPackSize(*backup, &packName);
  const std::string listed = std::to_string(packSize);
  const std::string oneMore = std::to_string(packSize + 1);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    peer.setHostileAnswers(R"({"mode": "transfer", "case": "overlong", "match": ")" + packName + R"(", "chunked": )" +
                           (chunked ? "true" : "false") + "}");
    std::string destination;
    RetrieverRun run = restore(copy, remote, &destination);
    const RetrieverMessage* fail = run.first(6);
    ASSERT_NE(fail, nullptr) << run.describe();
    ASSERT_GE(fail->fields.size(), 3u);
    const std::string expected = chunked ? " bytes, more than the " + listed + " it may have"
                                         : "announces " + oneMore + " bytes, more than the " + listed + " it may have";
    EXPECT_NE(fail->fields[2].find(expected), std::string::npos) << run.describe();
    EXPECT_EQ(run.first(5), nullptr) << run.describe();
  }
  peer.setHostileAnswers("");
  EXPECT_EQ(peer.rejectedCount(), 0u);
}

TEST_F(RetrieverLargeFolderEndToEnd, FromSFTP) {
  std::string reason;
  sshtest::SSHTestEnvironment* environment = sshtest::processEnvironment(&reason);
  if (!environment) GTEST_SKIP() << reason;
  sshtest::SSHTestServer sshd(*environment, environment->hostKeyPath("host_a"),
                              sshtest::SSHTestServer::Methods{true, false, true});
  std::string why;
  ASSERT_TRUE(sshd.start(&why)) << why;
  restoresBitExactFrom(Remote{"sftp://" + std::string(sshtest::SSHTestEnvironment::kUserName) + "@127.0.0.1:" +
                                  std::to_string(sshd.port()) + environment->home() + "/large-folder",
                              sshtest::SSHTestEnvironment::kPassword, std::nullopt, {}, kTargetTypeSFTP});
}

TEST_F(RetrieverLargeFolderEndToEnd, FromB2) {
  B2Fake fake;
  ASSERT_TRUE(fake.ok());
  fake.exportEnvironment();
  const std::string keyId = "0012a3b4c5d6e7f0000000042";
  const std::string key = "K001large-folder-key";
  fake.addKey(keyId, key);
  fake.addBucket("kiv-large-folder");
  restoresBitExactFrom(Remote{"b2://" + keyId + "@api.backblazeb2.com/kiv-large-folder", key, std::nullopt,
                              fake.environment(), kTargetTypeB2});
}

TEST_F(RetrieverLargeFolderEndToEnd, FromDropbox) {
  const std::vector<std::string> hosts = {"api.dropboxapi.com", "content.dropboxapi.com"};
  TestCertificates certificates(root_, hosts);
  ASSERT_TRUE(certificates.ok());
  DropboxFake::Options options;
  options.accessToken = "dropbox-large-folder-token";
  options.certFile = certificates.certFile();
  options.keyFile = certificates.keyFile();
  DropboxFake fake(options);
  ScopedHooks hooks(connectToHosts(hosts, fake.port()), certificates.caFile());
  restoresBitExactFrom(Remote{"dropbox://someone@example.com/Kiv%20Backup%20Data", options.accessToken,
                              std::nullopt, hooks.environment(), kTargetTypeDropbox});
}

TEST_F(RetrieverLargeFolderEndToEnd, FromOneDrive) {
  const std::vector<std::string> hosts = {"graph.microsoft.com", "login.microsoftonline.com", "content.graph.test"};
  TestCertificates certificates(root_, hosts);
  ASSERT_TRUE(certificates.ok());
  GraphFake::Options options;
  options.certFile = certificates.certFile();
  options.keyFile = certificates.keyFile();
  options.graphRoot = "https://graph.microsoft.com";
  options.contentRoot = "https://content.graph.test";
  GraphFake fake(options);
  ScopedHooks hooks(connectToHosts(hosts, fake.port()), certificates.caFile());
  restoresBitExactFrom(Remote{"onedrive://someone@example.com/Kiv%20Backup%20Data", options.refreshToken,
                              std::nullopt, hooks.environment(), kTargetTypeOneDrive});
}

TEST_F(RetrieverLargeFolderEndToEnd, FromGoogleCloudStorage) {
  GCSFake gcs(root_);
  ASSERT_TRUE(gcs.certificates().ok());
  gcs.tokens().addRefreshToken("1//gcs-large-folder");
  gcs.addBucket("123456", "kiv-large-folder");
  ScopedHooks hooks(gcs.connectTo(), gcs.certificates().caFile());
  restoresBitExactFrom(Remote{"https://user%40example.com@storage.googleapis.com/123456/kiv-large-folder",
                              "1//gcs-large-folder", std::nullopt, hooks.environment(),
                              kTargetTypeGoogleCloudStorage});
}

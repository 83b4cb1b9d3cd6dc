// Whole restores from Google Drive and Google Cloud Storage through the
// real program: a folder backed up by the fixture builder through the
// target's adapter into a loopback fake of the service, restored by
// retriever under the fake parent (TLS verified against the test's CA,
// the service hosts reached through the connect-to hook), and compared
// with the original.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/googlecloudstorage/support/GCSFake.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "keelson/googledrive/support/GoogleDriveFake.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"


namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

class RetrieverGoogleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/2023/summer");
    fs::create_directories(home_);
    writeFile(source_ + "/empty", 0, 1);
    writeFile(source_ + "/small.txt", 300, 2);
    writeFile(source_ + "/2023/big.raw", 3 * 1024 * 1024 + 3, 3);
    writeFile(source_ + "/2023/summer/a b+c&d'e.jpg", 70000, 4);
    symlink("../small.txt", (source_ + "/2023/link").c_str());
    chmod((source_ + "/small.txt").c_str(), 0640);
  }
  void TearDown() override {
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }

  // Backs the source up through the target `endpoint` with `secret` and
  // restores it through retriever; `requests` counts the fake's requests.
  void backUpAndRestore(const std::string& endpoint, const std::string& secret, int32_t expectedType,
                        const std::string& connectTo, const std::string& caFile,
                        const std::function<size_t()>& requests) {
    setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
    setenv("KIV_TEST_CA_FILE", caFile.c_str(), 1);
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = endpoint;
    options.secret = secret;
    options.home = home_;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    ASSERT_EQ(r->bucket->target()->targetType(), expectedType);

    auto target = Target::create(r->targetUUID, *URL::create(r->endpoint), TargetSchedule::withDefaults(), false, 0,
                                 0, false, std::nullopt, false, std::nullopt, false, 4);
    auto bucketRecord = std::make_shared<Bucket>(target, r->bucketUUID, r->bucketName, r->computerUUID, source_,
                                                 std::nullopt, r->storageType);
    const std::string destination = root_ + "/restored/Photos";
    RetrieverParamSet ps(bucketRecord, *r->commitBlobKey, r->rootItemName, r->treeVersion, *r->treeBlobKey,
                         std::nullopt, getuid(), getgid(), false, destination, 3);
    Data bytes;
    BufferedOutputStream bos(&bytes);
    ASSERT_TRUE(ps.writeTo(bos, &error) && bos.flush(&error)) << error.description();
    const std::string record = root_ + "/record.bin";
    std::ofstream(record, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const size_t before = requests();
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 180;
    script.extraEnv = {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + caFile, "HOME=" + home_};
    RetrieverRun run = bundle_.run(script);
    ASSERT_NE(run.first(5), nullptr) << run.describe() << run.stderrText;
    EXPECT_EQ(run.first(4), nullptr) << run.describe();
    EXPECT_EQ(run.exitStatus, 0);
    std::string cmd = std::string("python3 ") + KIV_SOURCE_DIR + "/scripts/compare_trees.py '" + source_ + "' '" +
                      destination + "'" + (getuid() == 0 ? "" : " --no-owner");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << run.describe();
    EXPECT_GT(requests(), before + 5) << "the restore read the service";
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
};

TEST_F(RetrieverGoogleEndToEnd, GoogleDriveApplicationDataFolder) {
  GoogleDriveFake drive(root_);
  ASSERT_TRUE(drive.certificates().ok());
  drive.tokens().addRefreshToken("1//drive-refresh+token/x");
  backUpAndRestore("googledrive://user%40example.com@www.googleapis.com/appdata/Kiv", "1//drive-refresh+token/x",
                   kTargetTypeGoogleDrive, drive.connectTo(), drive.certificates().caFile(),
                   [&] { return drive.server().requests().size(); });
  // Everything went into the application-data space.
  EXPECT_EQ(drive.children("root").size(), 0u);
  EXPECT_EQ(drive.children("appDataFolder").size(), 1u);
}

TEST_F(RetrieverGoogleEndToEnd, GoogleCloudStorageWithARefreshToken) {
  GCSFake gcs(root_);
  ASSERT_TRUE(gcs.certificates().ok());
  gcs.tokens().addRefreshToken("1//gcs-refresh");
  gcs.addBucket("123456", "kiv-backups");
  backUpAndRestore("https://user%40example.com@storage.googleapis.com/123456/kiv-backups", "1//gcs-refresh",
                   kTargetTypeGoogleCloudStorage, gcs.connectTo(), gcs.certificates().caFile(),
                   [&] { return gcs.server().requests().size(); });
}

TEST_F(RetrieverGoogleEndToEnd, HostedPlanWithAServiceAccountKey) {
  GCSFake gcs(root_);
  ASSERT_TRUE(gcs.certificates().ok());
  TestRSAKey key;
  const std::string account = "kiv-sa@kiv-project.iam.gserviceaccount.com";
  gcs.tokens().addServiceAccount(account, key.publicPEM);
  gcs.addBucket("987654", "kiv-personal");
  backUpAndRestore("kivpro://kiv-sa%40kiv-project.iam.gserviceaccount.com@storage.googleapis.com/987654/kiv-personal",
                   key.privatePKCS8, kTargetTypeKivPersonal, gcs.connectTo(), gcs.certificates().caFile(),
                   [&] { return gcs.server().requests().size(); });
  EXPECT_EQ(gcs.tokens().lastClaims()["iss"], account);
  EXPECT_EQ(gcs.tokens().lastRefusal(), "");
}

}  // namespace

// Whole restores from Google Drive and Google Cloud Storage through the
// real program: a folder backed up by the fixture builder through the
// target's adapter into a loopback fake of the service, restored by
// retriever under the fake parent (TLS verified against the test's CA,
// the service hosts reached through the connect-to hook), and compared
// with the original.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "keelson/googlecloudstorage/support/GCSFake.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "keelson/googledrive/support/GoogleDriveFake.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

// A test sets up its fake and calls backUpAndRestore once. The home, record and destination paths
// are fixed, so a second call in the same test would meet the files of the first.
class RetrieverGoogleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(home_);
    endtoend::PhotosTree tree;
    // The space, plus sign and ampersand have a meaning of their own in URLs, and the apostrophe
    // ends a string in a Drive search query, so the name comes back intact only if it is escaped
    // at each step.
    tree.oddName = "a b+c&d'e.jpg";
    endtoend::writePhotosTree(source_, tree);
  }
  void TearDown() override {
    // Done here and not at the end of backUpAndRestore, because a failed ASSERT leaves that
    // function early while TearDown still runs.
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }

  // Backs the source up through the target `endpoint` with `secret` and
  // restores it through retriever; `requests` counts the fake's requests.
  void backUpAndRestore(const std::string& endpoint, const std::string& secret, int32_t expectedType,
                        const std::string& connectTo, const std::string& caFile,
                        const std::function<size_t()>& requests) {
    // The builder runs in this process and finds the hooks in its environment, so they must be set
    // before buildFixture. Retriever gets the same values through extraEnv.
    setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
    setenv("KIV_TEST_CA_FILE", caFile.c_str(), 1);
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = endpoint;
    options.secret = secret;
    options.home = home_;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    // A fatal failure ends only this function; the calling test goes on to the checks after its
    // call.
    ASSERT_TRUE(r) << error.fullDescription();
    ASSERT_EQ(r->bucket->target()->targetType(), expectedType);

    const std::string destination = root_ + "/restored/Photos";
    const std::string record = root_ + "/record.bin";
    ASSERT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source_), *r, destination, 3), record));

    // Taken after the backup, so the difference at the end counts the restore's requests alone:
    // with 40 here, at least 46 are needed.
    const size_t before = requests();
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 180;
    script.extraEnv = {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + caFile, "HOME=" + home_};
    RetrieverRun run = bundle_.run(script);
    // A fatal failure inside expectRestored would end only that helper; the wrapper makes it end
    // this function too.
    ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));
    EXPECT_GT(requests(), before + 5) << "the restore read the service";
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
};

TEST_F(RetrieverGoogleEndToEnd, GoogleDriveApplicationDataFolder) {
  GoogleDriveFake drive(root_);
  ASSERT_TRUE(drive.certificates().ok());
  // The slash and plus sign have to be escaped in a form-encoded token request, where a bare plus
  // reads as a space. The same string is the secret below.
  drive.tokens().addRefreshToken("1//drive-refresh+token/x");
  // The user's own @ is written %40, which leaves one plain @ to divide the user from the host.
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
  // Both values appear again as the path of the endpoint and must be changed together with it.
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
  // The fake gets only the public half of the key; the private half goes to the builder as the
  // secret.
  gcs.tokens().addServiceAccount(account, key.publicPEM);
  gcs.addBucket("987654", "kiv-personal");
  // The host is the same as in the refresh token test, yet the expected type differs: here it goes
  // with the kivpro scheme.
  backUpAndRestore("kivpro://kiv-sa%40kiv-project.iam.gserviceaccount.com@storage.googleapis.com/987654/kiv-personal",
                   key.privatePKCS8, kTargetTypeKivPersonal, gcs.connectTo(), gcs.certificates().caFile(),
                   [&] { return gcs.server().requests().size(); });
  // In a service account's signed token request the issuer claim is the account's address, with a
  // plain @ and not the endpoint's %40.
  EXPECT_EQ(gcs.tokens().lastClaims()["iss"], account);
  EXPECT_EQ(gcs.tokens().lastRefusal(), "");
}

}  // namespace

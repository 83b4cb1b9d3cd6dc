// A whole restore from Amazon Drive (target type 9) through the real
// program: a folder backed up by the fixture builder through the type-9
// adapter into the Amazon Drive fake (over TLS under the service's own host
// names, reached through the connect-to hook and verified against a CA made
// by the test), restored by retriever under the fake parent and compared
// with the original. The home retriever runs in holds an endpoint file that
// names a foreign host: retriever must ask the service instead, and no
// request (so no access token) may reach that host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/amazondrive/support/AmazonDriveFake.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kForeignHost = "evil.example.com";
constexpr const char* kRefreshToken = "Atzr|end-to-end-refresh-token";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(RetrieverAmazonDriveEndToEnd, RestoresABackupFromTheAmazonDriveFake) {
  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Photos";
  endtoend::PhotosTree tree;
  tree.numbered = 12;
  endtoend::writePhotosTree(source, tree);

  std::vector<std::string> names = AmazonDriveFake::hosts();
  names.push_back(kForeignHost);
  TestCertificates certificates(root, names);
  ASSERT_TRUE(certificates.ok());
  AmazonDriveFake::Options options;
  options.pageSize = 3;  // the objects folders list in several pages
  options.certFile = certificates.certFile();
  options.keyFile = certificates.keyFile();
  AmazonDriveFake fake(options);
  fake.addRefreshToken(kRefreshToken);
  const std::string connectTo =
      fake.connectTo() + "," + kForeignHost + ":443:127.0.0.1:" + std::to_string(fake.port());
  setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
  setenv("KIV_TEST_CA_FILE", certificates.caFile().c_str(), 1);

  // The backup, written through the type-9 adapter.
  const std::string home = root + "/home";
  fs::create_directories(home);
  fixturebuilder::Options build;
  build.sourcePath = source;
  build.endpoint = "amazondrive://amazondrive/Kiv%20Backup%20Data";
  build.secret = kRefreshToken;
  build.home = home;
  Error error;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(build, &error);
  unsetenv("KIV_TEST_CONNECT_TO");
  unsetenv("KIV_TEST_CA_FILE");
  ASSERT_TRUE(r) << error.fullDescription();
  ASSERT_EQ(r->bucket->target()->targetType(), kTargetTypeAmazonDrive);
  ASSERT_TRUE(fake.nodeAtPath("/Kiv Backup Data"));
  ASSERT_TRUE(fake.nodeAtPath("/Kiv Backup Data/" + r->computerUUID));

  // retriever's cache holds an endpoint file that points elsewhere.
  const std::string endpointFile = home + "/Library/Kiv/Cache.noindex/" + r->targetUUID + "/amazon_drive_endpoint";
  fs::create_directories(fs::path(endpointFile).parent_path());
  std::ofstream(endpointFile) << nlohmann::json({{"metadataURL", std::string("https://") + kForeignHost + "/drive/v1/"},
                                                 {"contentURL", std::string("https://") + kForeignHost + "/cdproxy/"},
                                                 {"rootFolderId", fake.rootId()}})
                                     .dump();
  const size_t requestsBefore = fake.requests().size();

  const std::string destination = root + "/restored/Photos";
  const std::string record = root + "/record.bin";
  ASSERT_TRUE(endtoend::writeRecord(
      endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source), *r, destination, 5), record));

  RetrieverScript script;
  script.recordPath = record;
  script.timeoutSeconds = 240;
  script.logLevel = 5;
  script.extraEnv = {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + certificates.caFile(), "HOME=" + home};
  RetrieverRun run = bundle.run(script);
  endtoend::expectRestored(run, source, destination);

  // retriever asked the service for the addresses, wrote them to its cache,
  // and sent nothing to the foreign host; its reads went to the content
  // service with ranges.
  const std::vector<TestHTTPRequest> requests = fake.requests();
  size_t endpointRequests = 0, contentReads = 0, continued = 0;
  for (size_t i = requestsBefore; i < requests.size(); ++i) {
    const TestHTTPRequest& q = requests[i];
    EXPECT_NE(q.header("Host"), std::optional<std::string>(kForeignHost)) << q.target;
    endpointRequests += q.target == "/drive/v1/account/endpoint";
    contentReads += q.header("Host") == std::optional<std::string>(AmazonDriveFake::kContentHost) && q.method == "GET";
    continued += q.target.find("startToken=") != std::string::npos;
  }
  EXPECT_EQ(endpointRequests, 1u);
  EXPECT_GT(contentReads, 0u);
  EXPECT_GT(continued, 0u);
  const nlohmann::json rewritten = nlohmann::json::parse(readAll(endpointFile), nullptr, false);
  EXPECT_EQ(rewritten.value("metadataURL", ""), AmazonDriveFake::metadataURL());
  EXPECT_EQ(rewritten.value("contentURL", ""), AmazonDriveFake::contentURL());

  // retriever's log (at debug level) holds no token.
  std::string log = run.stderrText;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/Library/Logs", ec)) {
    if (entry.is_regular_file()) log += readAll(entry.path().string());
  }
  EXPECT_NE(log.find("amazondrive"), std::string::npos);
  for (const char* secret : {"end-to-end-refresh-token", "Atza|fake-access", "fake-access-"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

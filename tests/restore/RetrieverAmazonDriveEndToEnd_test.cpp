// A whole restore from Amazon Drive (target type 9) through the real
// program: a folder backed up by the fixture builder through the type-9
// adapter into the Amazon Drive fake (over TLS under the service's own host
// names, reached through the connect-to hook and verified against a CA made
// by the test), restored by retriever under the fake parent and compared
// with the original. The home retriever runs in holds an endpoint file that
// names a foreign host: retriever must ask the service instead, and no
// request (so no access token) may reach that host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/amazondrive/support/AmazonDriveFake.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kForeignHost = "evil.example.com";
constexpr const char* kRefreshToken = "Atzr|end-to-end-refresh-token";

void writeFile(const std::string& path, size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(RetrieverAmazonDriveEndToEnd, RestoresABackupFromTheAmazonDriveFake) {
  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Photos";
  fs::create_directories(source + "/2023/summer");
  writeFile(source + "/empty", 0, 1);
  writeFile(source + "/small.txt", 300, 2);
  writeFile(source + "/2023/big.raw", 3 * 1024 * 1024 + 3, 3);
  writeFile(source + "/2023/summer/a b+c&d.jpg", 70000, 4);
  for (int i = 0; i < 12; ++i) writeFile(source + "/2023/n" + std::to_string(i), 5000 + i, 10 + i);
  symlink("../small.txt", (source + "/2023/link").c_str());
  chmod((source + "/small.txt").c_str(), 0640);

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

  auto target = Target::create(r->targetUUID, *URL::create(r->endpoint), TargetSchedule::withDefaults(), false, 0, 0,
                               false, std::nullopt, false, std::nullopt, false, 4);
  auto bucketRecord = std::make_shared<Bucket>(target, r->bucketUUID, r->bucketName, r->computerUUID, source,
                                               std::nullopt, r->storageType);
  const std::string destination = root + "/restored/Photos";
  RetrieverParamSet ps(bucketRecord, *r->commitBlobKey, r->rootItemName, r->treeVersion, *r->treeBlobKey, std::nullopt,
                       getuid(), getgid(), false, destination, 5);
  Data bytes;
  BufferedOutputStream bos(&bytes);
  ASSERT_TRUE(ps.writeTo(bos, &error) && bos.flush(&error)) << error.description();
  const std::string record = root + "/record.bin";
  std::ofstream(record, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  RetrieverScript script;
  script.recordPath = record;
  script.timeoutSeconds = 240;
  script.logLevel = 5;
  script.extraEnv = {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + certificates.caFile(), "HOME=" + home};
  RetrieverRun run = bundle.run(script);
  EXPECT_NE(run.first(5), nullptr) << run.describe() << run.stderrText;
  EXPECT_EQ(run.first(4), nullptr) << run.describe();
  EXPECT_EQ(run.exitStatus, 0);
  const std::string compare = std::string("python3 ") + KIV_SOURCE_DIR + "/scripts/compare_trees.py '" + source +
                              "' '" + destination + "'" + (getuid() == 0 ? "" : " --no-owner");
  EXPECT_EQ(std::system(compare.c_str()), 0) << run.describe();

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

// Whole restores from S3 storage through the real program: a folder backed
// up by the fixture builder into a bucket of s3rver, restored by retriever
// under the fake parent, and compared with the original. Every request of
// both sides passes the botocore signature check of the test peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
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

class RetrieverS3EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/2023/summer");
    fs::create_directories(home_);
    writeFile(source_ + "/empty", 0, 1);
    writeFile(source_ + "/small.txt", 300, 2);
    writeFile(source_ + "/2023/big.raw", 5 * 1024 * 1024 + 3, 3);
    writeFile(source_ + "/2023/summer/a b+c&d.jpg", 70000, 4);
    symlink("../small.txt", (source_ + "/2023/link").c_str());
    chmod((source_ + "/small.txt").c_str(), 0640);
  }

  // Backs the source up into a new bucket of the peer at `endpointBase`
  // ("http://S3RVER@127.0.0.1:<port>"), restores it and compares.
  void backUpAndRestore(S3TestPeer& peer, const std::string& endpointBase, const std::string& bucket,
                        int32_t signatureVersion, int32_t expectedType, const std::vector<std::string>& env) {
    URL base = *URL::create(endpointBase + "/");
    S3Service s3(testProvider(signatureVersion, "S3RVER", "S3RVER"), base.host(), base.port(),
                 base.scheme() == "https");
    Error error;
    ASSERT_TRUE(s3.createS3Bucket(bucket, std::nullopt, nullptr, &error)) << error.fullDescription();

    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = endpointBase + "/" + bucket;
    options.secret = "S3RVER";
    options.signatureVersion = signatureVersion;
    options.home = home_;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    ASSERT_EQ(r->bucket->target()->targetType(), expectedType);
    EXPECT_EQ(r->bucket->target()->awsRequestSignatureVersion(), signatureVersion);

    auto target = Target::create(r->targetUUID, *URL::create(r->endpoint), TargetSchedule::withDefaults(), false, 0,
                                 0, false, std::nullopt, false, std::nullopt, false, signatureVersion);
    auto bucketRecord = std::make_shared<Bucket>(target, r->bucketUUID, r->bucketName, r->computerUUID, source_,
                                                 std::nullopt, r->storageType);
    const std::string destination = root_ + "/restored-" + bucket + "/Photos";
    RetrieverParamSet ps(bucketRecord, *r->commitBlobKey, r->rootItemName, r->treeVersion, *r->treeBlobKey,
                         std::nullopt, getuid(), getgid(), false, destination, 3);
    Data bytes;
    BufferedOutputStream bos(&bytes);
    ASSERT_TRUE(ps.writeTo(bos, &error) && bos.flush(&error)) << error.description();
    const std::string record = root_ + "/record-" + bucket + ".bin";
    std::ofstream(record, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const size_t verifiedBefore = peer.verifiedCount();
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 180;
    script.extraEnv = env;
    script.extraEnv.push_back("HOME=" + home_);
    RetrieverRun run = bundle_.run(script);
    ASSERT_NE(run.first(5), nullptr) << run.describe() << run.stderrText;
    EXPECT_EQ(run.first(4), nullptr) << run.describe();
    EXPECT_EQ(run.exitStatus, 0);
    std::string cmd = std::string("python3 ") + KIV_SOURCE_DIR + "/scripts/compare_trees.py '" + source_ + "' '" +
                      destination + "'" + (getuid() == 0 ? "" : " --no-owner");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << run.describe();
    // The restore read the bucket, and every request was signed right.
    EXPECT_GT(peer.verifiedCount(), verifiedBefore + 5);
    EXPECT_EQ(peer.rejectedCount(), 0u) << peer.log();
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
};

}  // namespace

TEST_F(RetrieverS3EndToEnd, S3CompatibleTargetWithBothSignatureVersions) {
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string base = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port());
  for (int32_t version : {4, 2}) {
    SCOPED_TRACE(version);
    backUpAndRestore(peer, base, "restore-v" + std::to_string(version), version, kTargetTypeS3Compatible, {});
  }
}

TEST_F(RetrieverS3EndToEnd, WasabiTargetOverTLSThroughTheConnectToHook) {
  const std::string host = "s3.wasabisys.com";
  TestCertificates certificates(root_, {host});
  ASSERT_TRUE(certificates.ok());
  S3TestPeer::Options options;
  options.tlsCertFile = certificates.certFile();
  options.tlsKeyFile = certificates.keyFile();
  S3TestPeer peer(options);
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(peer.port());
  // The builder runs in this process, retriever in its own.
  setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
  setenv("KIV_TEST_CA_FILE", certificates.caFile().c_str(), 1);
  backUpAndRestore(peer, "https://S3RVER@" + host, "wasabi-restore", 4, kTargetTypeWasabi,
                   {"KIV_TEST_CONNECT_TO=" + connectTo, "KIV_TEST_CA_FILE=" + certificates.caFile()});
  unsetenv("KIV_TEST_CONNECT_TO");
  unsetenv("KIV_TEST_CA_FILE");
}

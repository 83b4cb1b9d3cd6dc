// Whole restores from S3 storage through the real program: a folder backed
// up by the fixture builder into a bucket of s3rver, restored by retriever
// under the fake parent, and compared with the original. Every request of
// both sides passes the botocore signature check of the test peer. The
// largest extended-attribute set stored as a standalone object is read
// whole, and an answer beyond its bound is cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
#include "repo/ObjectLimits.h"
#include "repo/Repo.h"
#include "repo/Tree.h"
#include "restore/lib/RetrieverItem.h"
#include "restore/lib/XAttrSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

class RetrieverS3EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(home_);
    endtoend::PhotosTree tree;
    tree.bigSize = 5 * 1024 * 1024 + 3;
    endtoend::writePhotosTree(source_, tree);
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

    const std::string destination = root_ + "/restored-" + bucket + "/Photos";
    const std::string record = root_ + "/record-" + bucket + ".bin";
    ASSERT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source_, signatureVersion), *r, destination, 3),
        record));

    const size_t verifiedBefore = peer.verifiedCount();
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 180;
    script.extraEnv = env;
    script.extraEnv.push_back("HOME=" + home_);
    RetrieverRun run = bundle_.run(script);
    ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));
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

TEST_F(RetrieverS3EndToEnd, AListingThatRepeatsItsFirstPageEndsTheRestoreWithAnError) {
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string base = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port());
  const std::string bucket = "repeating";
  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket(bucket, std::nullopt, nullptr, &error)) << error.fullDescription();
  fixturebuilder::Options options;
  options.sourcePath = source_;
  options.endpoint = base + "/" + bucket;
  options.secret = "S3RVER";
  options.signatureVersion = 4;
  options.home = home_;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(r) << error.fullDescription();
  const std::string destination = root_ + "/restored-repeating/Photos";
  const std::string record = root_ + "/record-repeating.bin";
  ASSERT_TRUE(endtoend::writeRecord(
      endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source_, 4), *r, destination, 3), record));

  // From here on every listing page is the first page again, claiming more.
  peer.setRepeatFirstListPage(true);
  RetrieverScript script;
  script.recordPath = record;
  script.timeoutSeconds = 120;
  script.extraEnv.push_back("HOME=" + home_);
  RetrieverRun run = bundle_.run(script);
  EXPECT_FALSE(run.timedOut) << run.describe();
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_NE(fail->fields[2].find("does not advance past"), std::string::npos) << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  // A few pages per listing, not thousands.
  size_t listings = 0;
  std::istringstream log(peer.log());
  for (std::string line; std::getline(log, line);) listings += line.find("?prefix=") != std::string::npos;
  EXPECT_LT(listings, 2000u) << peer.log();
  EXPECT_EQ(peer.rejectedCount(), 0u);
}

namespace {

// An extended-attribute set of exactly `length` serialised bytes: one
// attribute whose value is a pseudo-random sequence (which no compression
// shrinks), as a macOS resource fork would be.
Data resourceForkSet(const std::string& name, uint64_t length) {
  Data set(XAttrSet::kHeader, XAttrSet::kHeader + XAttrSet::kHeaderLength);
  IntegerIO::writeUInt64(1, set);
  StringIO::write(name, set);
  const uint64_t valueLength = length - set.size() - 8;
  IntegerIO::writeUInt64(valueLength, set);
  set.reserve(static_cast<size_t>(length));
  uint64_t x = 0x2545F4914F6CDD1Dull;
  while (set.size() < length) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    set.push_back(static_cast<uint8_t>(x >> 24));
  }
  return set;
}

// retriever's log lines: its standard error and its log files in `home`.
std::string retrieverLog(const RetrieverRun& run, const std::string& home) {
  std::string log = run.stderrText;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/Library/Logs", ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    log += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return log;
}

}  // namespace

TEST_F(RetrieverS3EndToEnd, TheLargestExtendedAttributeSetIsReadAndOneAboveItsBoundRefused) {
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string bucket = "resource-forks";
  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket(bucket, std::nullopt, nullptr, &error)) << error.fullDescription();
  // The largest set a file may have, stored with LZ4 as a standalone object
  // above 64 MiB: far above the general body bound of 32 MiB.
  fixturebuilder::Options options;
  options.sourcePath = source_;
  options.endpoint = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port()) + "/" + bucket;
  options.secret = "S3RVER";
  options.home = home_;
  options.xattrSetsByPath["small.txt"] = resourceForkSet("com.apple.ResourceFork", RetrieverItem::kMaxXAttrSetLength);
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  options.xattrSetsByPath.clear();
  ASSERT_TRUE(r) << error.fullDescription();

  auto restore = [&](const std::string& name, std::string* log) {
    std::error_code ec;
    fs::remove_all(home_ + "/Library/Logs", ec);
    const std::string destination = root_ + "/restored-" + name + "/Photos";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source_, 4), *r, destination, 3), record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 180;
    script.extraEnv.push_back("HOME=" + home_);
    RetrieverRun run = bundle_.run(script);
    *log = retrieverLog(run, home_);
    // Linux holds no value of that size: the set is read whole and then
    // refused by the file system, and the rest of the restore goes on.
    endtoend::expectRestored(run, source_, destination);
  };

  std::string log;
  restore("honest", &log);
  EXPECT_NE(log.find("failed to set extended attribute com.apple.ResourceFork on"), std::string::npos) << log;
  EXPECT_EQ(log.find("it may have"), std::string::npos) << log;

  // An answer for the set's object that goes on beyond what the largest
  // set can be stored as is cut at that bound.
  std::string sha1;
  {
    fixturebuilder::detail::ScopedHome home(home_);
    std::unique_ptr<Repo> repo = Repo::create(endtoend::bucketForFixture(*r, source_, 4), nullptr, nullptr, nullptr,
                                              &error);
    ASSERT_TRUE(repo) << error.fullDescription();
    std::shared_ptr<Tree> tree = repo->treeForBlobKey(*r->treeBlobKey, &error);
    ASSERT_TRUE(tree) << error.fullDescription();
    std::shared_ptr<Node> node = tree->childNodeWithName("small.txt");
    ASSERT_TRUE(node && node->xattrsBlobKey());
    sha1 = node->xattrsBlobKey()->sha1();
  }
  const uint64_t bound = ObjectLimits::standaloneObjectBound(RetrieverItem::kMaxXAttrSetLength);
  // (The S3 adapter keeps objects/xx/r as the one name objects/xxr.)
  peer.setHostileAnswers(R"({"mode": "transfer", "case": "overlong", "chunked": true, "match": "/objects/)" + sha1 +
                         R"($", "extra": )" + std::to_string(bound) + "}");
  restore("overlong", &log);
  EXPECT_NE(log.find(" bytes, more than the " + std::to_string(bound) + " it may have"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to set extended attribute"), std::string::npos) << log;
  peer.setHostileAnswers("");
  EXPECT_EQ(peer.rejectedCount(), 0u) << peer.log();
}

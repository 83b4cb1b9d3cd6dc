// A target that goes away for good in the middle of a restore, through the
// real program: an S3 server that, after its first data pack reads, answers no
// request at all (every connection held open and silent). The restore ends
// about one retry bound after the target went, not one bound per file, with
// message 6 naming the target and the last error; the files restored before
// stay, whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/targets/Target.h"
#include "restore/lib/Retriever.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRetrySeconds = 5;
constexpr int kNumberedFiles = 24;

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(RetrieverTargetGone, ATargetGoneMidRestoreEndsItWithinAboutTheBoundNamingTheTarget) {
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Photos";
  const std::string home = root + "/home";
  endtoend::PhotosTree tree;
  tree.bigSize = 200000;
  tree.numbered = kNumberedFiles;
  endtoend::writePhotosTree(source, tree);
  endtoend::writeHTTPTimeout(home, 2);

  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket("target-gone", std::nullopt, nullptr, &error)) << error.fullDescription();
  fixturebuilder::Options options;
  options.sourcePath = source;
  options.endpoint = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port()) + "/target-gone";
  options.secret = "S3RVER";
  options.home = home;
  // A pack per file: each file's data is its own read.
  options.filesPerPack = 1;
  std::optional<fixturebuilder::Result> fixture = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(fixture) << error.fullDescription();

  const std::string destination = root + "/restored/Photos";
  const std::string record = root + "/record.bin";
  std::shared_ptr<Bucket> bucket = endtoend::bucketForFixture(*fixture, source, 4);
  const std::string targetName = bucket->target()->endpointDisplayName();
  ASSERT_TRUE(endtoend::writeRecord(endtoend::paramSetForFixture(bucket, *fixture, destination, 3), record));

  // The fourth read of a data pack is the target's last answer.
  peer.setHostileAnswers(R"js({"mode": "gone", "match": "-blobs/.*\\.pack($|\\?)", "after": 4})js");
  RetrieverScript script;
  script.recordPath = record;
  script.timeoutSeconds = 180;
  script.extraEnv = {"HOME=" + home, "KIV_TEST_RETRY_LIMIT_SECONDS=" + std::to_string(kRetrySeconds)};
  const auto start = std::chrono::steady_clock::now();
  RetrieverRun run = bundle.run(script);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_EQ(fail->fields[0], "\"" + std::string(Retriever::errorDomain()) + "\"") << run.describe();
  EXPECT_EQ(fail->fields[1], std::to_string(Retriever::kErrorTargetGone)) << run.describe();
  EXPECT_NE(fail->fields[2].find("nothing has come from " + targetName), std::string::npos) << fail->fields[2];
  // The last error: a time-out of a request that was never answered.
  EXPECT_NE(fail->fields[2].find("timeout"), std::string::npos) << fail->fields[2];
  EXPECT_EQ(run.exitStatus, 0);
  // One bound (and the time-outs around it) after the target went, plus
  // the start: far less than a bound for each of the files still to come.
  EXPECT_LT(seconds, 5 * kRetrySeconds) << run.describe();

  // What was restored before stays, whole (no temporary is left among it);
  // the rest is missing.
  int restoredWithData = 0;
  int restoredNumbered = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().string().substr(destination.size());
    ASSERT_TRUE(fs::exists(source + relative)) << relative;
    EXPECT_EQ(contentsOf(entry.path().string()), contentsOf(source + relative)) << relative;
    restoredWithData += fs::file_size(entry.path()) > 0;
    restoredNumbered += relative.rfind("/2023/n", 0) == 0;
  }
  EXPECT_GE(restoredWithData, 1) << run.describe();
  EXPECT_LT(restoredNumbered, kNumberedFiles) << run.describe();
}

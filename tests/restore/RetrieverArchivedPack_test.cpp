// Restores from an S3 server whose packs lie in an archive storage class
// (a backup of storage type 3), through the real program. The blobs pack
// set's indexes give offsets that lead nowhere, so the first read of the
// pack makes retriever ask the server to restore the pack and wait for it
// to become readable before it rebuilds the index. Throughout the wait the
// parent hears a status at least once per status interval; a cancel in its
// answer ends the run at once, and a run after the restore has finished
// restores bit-exact. A restore that finishes during the wait gives a
// bit-exact tree with one restore request for the pack.
//
// The server (the S3 test peer's "archive" and "bad_offsets" answers) serves
// the pack once, as from an earlier restore's copy, until a restore is
// requested; from then on it answers 403 InvalidObjectState until that
// restore finishes. This computer cannot keep packs of storage type 3 in
// its local pack cache (a file stands where their folder would be), so
// every read of the pack goes to the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "repo/StorageType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWaitStatus = "Waiting for archived data to be restored: pack ";
// Seconds between two statuses: one "HTTPTimeoutSeconds".
constexpr int kStatusInterval = 2;

// The blobs pack set's indexes lead nowhere; its packs are archived and
// their restore takes `restoreSeconds` ("null": it never finishes).
std::string archivedAnswers(const std::string& restoreSeconds) {
  return R"({"mode": "combined", "modes": [
      {"mode": "bad_offsets", "match": "-blobs/"},
      {"mode": "archive", "copy_until_restore": true, "restore_seconds": )" +
         restoreSeconds + "}]}";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RetrieverArchivedPack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << peer_.failure();
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    endtoend::PhotosTree tree;
    tree.bigSize = 100000;
    tree.numbered = 3;
    endtoend::writePhotosTree(source_, tree);

    S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer_.port(), false);
    Error error;
    ASSERT_TRUE(s3.createS3Bucket("archived-packs", std::nullopt, nullptr, &error)) << error.fullDescription();
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = "http://S3RVER@127.0.0.1:" + std::to_string(peer_.port()) + "/archived-packs";
    options.secret = "S3RVER";
    options.home = home_;
    options.storageType = kStorageTypeS3Glacier;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    fixture_ = std::move(*r);
    endtoend::writeHTTPTimeout(home_, kStatusInterval);
    const std::string cache = home_ + "/Library/Kiv/Cache.noindex/" + fixture_.targetUUID;
    fs::create_directories(cache);
    std::ofstream(cache + "/glacier") << "not a folder\n";
  }

  RetrieverRun restore(const std::string& name, int cancelAtStatus = 0) {
    const std::string destination = root_ + "/" + name + "/Photos";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(fixture_, source_, 4), fixture_, destination, 3),
        record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 90;
    if (cancelAtStatus > 0) {
      script.cancelText = kWaitStatus;
      script.cancelTextCount = cancelAtStatus;
    }
    script.extraEnv = {"HOME=" + home_};
    return bundle_.run(script);
  }

  // The statuses of the wait; each names the blobs pack and when its
  // restore was requested.
  std::vector<std::string> waitStatuses(const RetrieverRun& run) const {
    const std::regex shape(std::string(kWaitStatus) + fixture_.bucketUUID + "-blobs/[0-9a-f]{40} \\(requested .+\\)");
    std::vector<std::string> statuses;
    for (const RetrieverMessage& m : run.messages) {
      if (m.type != 1 || m.text().rfind(kWaitStatus, 0) != 0) continue;
      EXPECT_TRUE(std::regex_match(m.text(), shape)) << m.text();
      statuses.push_back(m.text());
    }
    return statuses;
  }

  // The restore requests of packs that reached the server.
  size_t restoreRequests() const {
    std::istringstream log(peer_.log());
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.rfind("VERIFIED", 0) == 0 && line.find(" POST ") != std::string::npos &&
           line.find(".pack?restore") != std::string::npos;
    }
    return n;
  }

  S3TestPeer peer_;
  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  fixturebuilder::Result fixture_;
};

}  // namespace

TEST_F(RetrieverArchivedPack, TheParentHearsOfARestoreThatNeverFinishesAndItsCancelEndsTheRun) {
  peer_.setHostileAnswers(archivedAnswers("null"));
  const auto start = std::chrono::steady_clock::now();
  // The cancel comes with the answer to the third status: after two
  // intervals of waiting.
  RetrieverRun run = restore("cancelled", 3);
  const double seconds = secondsSince(start);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_EQ(waitStatuses(run).size(), 3u) << run.describe();
  // Statuses came once per interval (not once per fetch, 10 seconds
  // apart), and the cancel ended the wait at once.
  EXPECT_LT(seconds, 3 * kStatusInterval + 15) << run.describe();
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_EQ(fail->text(), "RetrieverErrorDomain") << run.describe();
  EXPECT_EQ(fail->fields[1], "-7") << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(restoreRequests(), 1u) << peer_.log();

  // Once the restore has finished, a run from the same home restores all.
  peer_.setHostileAnswers(archivedAnswers("0"));
  RetrieverRun honest = restore("honest");
  endtoend::expectRestored(honest, source_, root_ + "/honest/Photos");
}

TEST_F(RetrieverArchivedPack, ARestoreThatFinishesDuringTheWaitGivesABitExactTreeWithOneRequest) {
  peer_.setHostileAnswers(archivedAnswers("3"));
  RetrieverRun run = restore("restored");
  ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, root_ + "/restored/Photos"));
  // The pack is fetched again 10 seconds after the first refusal; the
  // statuses kept coming in between.
  EXPECT_GE(waitStatuses(run).size(), 3u) << run.describe();
  EXPECT_EQ(restoreRequests(), 1u) << peer_.log();
  EXPECT_EQ(peer_.rejectedCount(), 0u);
}

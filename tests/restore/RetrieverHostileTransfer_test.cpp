// Restores from an S3 server whose transfers are hostile: bodies that never
// end, trickles of bytes or header lines, headers or interim answers without
// end, answers followed by bytes nobody asked for. Each run ends within a
// stated time and memory with a clear error or a bit-exact tree, and an
// honest run from the same home afterwards restores bit-exact. A cancel
// stops a restore whose reads trickle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

using ::testing::Lt;
using ::testing::Optional;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRSSKiB = 256 * 1024;

class RetrieverHostileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(home_);
    endtoend::PhotosTree tree;
    tree.bigSize = 1024 * 1024 + 3;
    tree.numbered = 40;
    endtoend::writePhotosTree(source_, tree);
    ASSERT_TRUE(peer_.ok()) << peer_.failure();

    const std::string bucket = "hostile-transfer";
    const std::string base = "http://S3RVER@127.0.0.1:" + std::to_string(peer_.port());
    S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer_.port(), false);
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
    fixture_ = std::move(*r);
    bucket_ = endtoend::bucketForFixture(*fixture_, source_, 4);

    // A short time-out keeps the hostile runs short.
    endtoend::writeHTTPTimeout(home_, 2);
  }

  // Restores into a new folder named `name`; `cancelType` answers cancel to
  // the first message of that type, `cancelText` the first message 1 that
  // starts with it.
  RetrieverRun restore(const std::string& name, std::string* destination, int cancelType = -1,
                       const std::string& cancelText = "") {
    // Nothing cached from an earlier run: every pack is read from the server.
    std::error_code ec;
    fs::remove_all(home_ + "/Library/Kiv/Cache.noindex", ec);
    *destination = root_ + "/restored-" + name + "/Photos";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(endtoend::paramSetForFixture(bucket_, *fixture_, *destination, 3), record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 120;
    script.cancelType = cancelType;
    script.cancelText = cancelText;
    script.extraEnv.push_back("HOME=" + home_);
    return bundle_.run(script);
  }

  void expectHonestRestore(const std::string& name) {
    peer_.setHostileAnswers("");
    std::string destination;
    RetrieverRun run = restore(name, &destination);
    endtoend::expectRestored(run, source_, destination);
  }

  RetrieverBundle bundle_;
  S3TestPeer peer_;
  std::string root_, source_, home_;
  std::optional<fixturebuilder::Result> fixture_;
  std::shared_ptr<Bucket> bucket_;
};

struct HostileTransfer {
  const char* name;
  const char* answers;  // the hostile mode's parameters
};

}  // namespace

TEST_F(RetrieverHostileTransfer, EachHostileTransferEndsBoundedWithAnErrorOrTheTree) {
  const HostileTransfer cases[] = {
      {"endless-chunked", R"({"mode": "transfer", "case": "endless-chunked"})"},
      // Standalone objects have no listed size here: the general bound.
      {"endless-chunked-objects", R"({"mode": "transfer", "case": "endless-chunked", "match": "/objects/"})"},
      {"huge-trickle", R"({"mode": "transfer", "case": "huge-trickle", "interval": 0.5})"},
      // Trickles fail as time-outs, which are retried: the second answer of
      // each pack is honest.
      {"header-trickle", R"({"mode": "transfer", "case": "header-trickle", "interval": 0.5, "times": 1})"},
      {"endless-headers", R"({"mode": "transfer", "case": "endless-headers"})"},
      {"endless-interim", R"({"mode": "transfer", "case": "endless-interim"})"},
      {"unasked-bytes", R"({"mode": "transfer", "case": "unasked-bytes", "match": "."})"},
  };
  for (const HostileTransfer& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.setHostileAnswers(c.answers);
    std::string destination;
    const Clock::time_point start = Clock::now();
    RetrieverRun run = restore(c.name, &destination);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_LT(seconds, 60.0) << run.describe();
    EXPECT_THAT(run.peakResidentKiB, Optional(Lt(kMaxRSSKiB)));
    const RetrieverMessage* failure = run.first(6);
    if (failure) {
      // A clear error: the domain, the code and a text.
      ASSERT_GE(failure->fields.size(), 3u) << run.describe();
      EXPECT_NE(failure->fields[2], "\"\"") << run.describe();
    } else if (!run.first(4)) {
      endtoend::expectRestored(run, source_, destination);
    }
    if (std::string(c.name) == "unasked-bytes") {
      // Bytes after an answer change nothing: the tree comes whole.
      endtoend::expectRestored(run, source_, destination);
    }
    expectHonestRestore(std::string("honest-after-") + c.name);
  }
  EXPECT_EQ(peer_.rejectedCount(), 0u);
}

TEST_F(RetrieverHostileTransfer, ACancelStopsARestoreWhoseReadsTrickle) {
  // Every read of a standalone object (the chunks of the large files) moves
  // 4 KiB per second: above the progress floor, so only the cancel ends it
  // early, minutes before it would end by itself. The small files come
  // from packs at full speed; the cancel is the answer to the first
  // progress message of theirs.
  peer_.setHostileAnswers(
      R"({"mode": "transfer", "case": "steady", "match": "/objects/", "interval": 0.5, "piece": 2048})");
  std::string destination;
  const Clock::time_point start = Clock::now();
  RetrieverRun run = restore("cancelled", &destination, /*cancelType=*/2);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(seconds, 30.0) << run.describe() << run.stderrText;
  const RetrieverMessage* failure = run.first(6);
  ASSERT_NE(failure, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(failure->fields.size(), 3u);
  EXPECT_EQ(failure->fields[1], "-7") << run.describe();
  EXPECT_EQ(failure->fields[2], "\"cancel requested\"") << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  expectHonestRestore("honest-after-cancel");
}

TEST_F(RetrieverHostileTransfer, APackThatTricklesAboveTheFloorIsToldAndACancelInTheAnswerEndsTheRestore) {
  // Every pack moves 1100 bytes a second: above the floor of 1 KiB per
  // time-out (2 s here), so the stall rule never ends it, and one pack
  // would take minutes. The parent hears of the read within a status
  // interval (2 s), and the cancel it answers ends the restore.
  peer_.setHostileAnswers(R"({"mode": "transfer", "case": "steady", "interval": 1.0, "piece": 1100})");
  std::string destination;
  const Clock::time_point start = Clock::now();
  RetrieverRun run = restore("told", &destination, -1, "Still transferring: GET ");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(seconds, 30.0) << run.describe() << run.stderrText;
  const RetrieverMessage* told = nullptr;
  for (const RetrieverMessage& m : run.messages) {
    if (m.type == 1 && m.text().rfind("Still transferring: GET ", 0) == 0) {
      told = &m;
      break;
    }
  }
  ASSERT_NE(told, nullptr) << run.describe();
  // What is read, and for how long.
  EXPECT_NE(told->text().find(".pack ("), std::string::npos) << told->text();
  EXPECT_NE(told->text().find(" seconds)"), std::string::npos) << told->text();
  const RetrieverMessage* failure = run.first(6);
  ASSERT_NE(failure, nullptr) << run.describe();
  ASSERT_GE(failure->fields.size(), 3u);
  EXPECT_EQ(failure->fields[1], "-7") << run.describe();
  EXPECT_EQ(failure->fields[2], "\"cancel requested\"") << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  expectHonestRestore("honest-after-told");
}

// Restores from an S3 server that keeps failing, through the real program:
// a server that answers 503 to every pack read, one whose errors carry many
// MiB of text, and one whose listings define internal entities. Each run
// ends within a stated bound with a clear error (message 6), the parent
// hears of the retries and can cancel them, and an honest run from the
// same home afterwards restores the tree bit-exact.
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

namespace {

constexpr const char* kRetryStatus = "Retrying after a transient error: ";
// A 503 for every read of a pack of the backup (index files aside).
constexpr const char* kUnavailablePacks = R"json({"mode": "status", "status": 503, "match": "\\.pack($|\\?)"})json";

class RetrieverHostileRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << peer_.failure();
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    endtoend::PhotosTree tree;
    tree.bigSize = 1024 * 1024 + 3;
    tree.numbered = 20;
    endtoend::writePhotosTree(source_, tree);
    // Short time-outs keep every failing exchange short.
    endtoend::writeHTTPTimeout(home_, 2);

    const std::string base = "http://S3RVER@127.0.0.1:" + std::to_string(peer_.port());
    S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer_.port(), false);
    Error error;
    ASSERT_TRUE(s3.createS3Bucket("hostile-retry", std::nullopt, nullptr, &error)) << error.fullDescription();
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = base + "/hostile-retry";
    options.secret = "S3RVER";
    options.signatureVersion = 4;
    options.home = home_;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    fixture_ = std::move(*r);
  }

  // Runs retriever into a new destination with the retry bound `retrySeconds`.
  RetrieverRun restore(const std::string& name, int retrySeconds, const std::string& cancelText = "") {
    const std::string destination = root_ + "/" + name + "/Photos";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(fixture_, source_, 4), fixture_, destination, 3),
        record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 120;
    script.cancelText = cancelText;
    script.extraEnv = {"HOME=" + home_, "KIV_TEST_RETRY_LIMIT_SECONDS=" + std::to_string(retrySeconds)};
    return bundle_.run(script);
  }

  // After a hostile run: the same home, an honest server, a bit-exact tree.
  void expectHonestRunRestores() {
    peer_.setHostileAnswers("");
    RetrieverRun run = restore("honest", 60);
    endtoend::expectRestored(run, source_, root_ + "/honest/Photos");
  }

  static std::string failureText(const RetrieverRun& run) {
    const RetrieverMessage* fail = run.first(6);
    return fail && fail->fields.size() >= 3 ? fail->fields[2] : std::string();
  }

  static size_t retryStatuses(const RetrieverRun& run) {
    size_t n = 0;
    for (const RetrieverMessage& m : run.messages) n += m.type == 1 && m.text().rfind(kRetryStatus, 0) == 0;
    return n;
  }

  S3TestPeer peer_;
  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  fixturebuilder::Result fixture_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(RetrieverHostileRetry, APersistent503EndsWithinTheRetryBoundWhileTheParentHearsOfTheRetries) {
  peer_.setHostileAnswers(kUnavailablePacks);
  const auto start = std::chrono::steady_clock::now();
  RetrieverRun run = restore("unavailable", 8);
  const double seconds = secondsSince(start);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(seconds, 90) << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  ASSERT_NE(run.first(6), nullptr) << run.describe() << run.stderrText;
  EXPECT_NE(failureText(run).find("503"), std::string::npos) << run.describe();
  EXPECT_GE(retryStatuses(run), 1u) << run.describe();
  EXPECT_EQ(run.exitStatus, 0);
  expectHonestRunRestores();
}

TEST_F(RetrieverHostileRetry, ACancelAnsweredToARetryStatusEndsTheRunPromptly) {
  peer_.setHostileAnswers(kUnavailablePacks);
  const auto start = std::chrono::steady_clock::now();
  // A bound far beyond the test's: only the cancel can end the retries.
  RetrieverRun run = restore("cancelled", 600, kRetryStatus);
  const double seconds = secondsSince(start);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(seconds, 30) << run.describe();
  EXPECT_GE(retryStatuses(run), 1u) << run.describe();
  const RetrieverMessage* fail = run.first(6);
  ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_EQ(fail->fields[1], "-7") << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  expectHonestRunRestores();
}

TEST_F(RetrieverHostileRetry, A403WithManyMiBOfTextGivesAFailureOfAFewKiB) {
  peer_.setHostileAnswers(R"({"mode": "status", "status": 403, "body_bytes": 25165824})");
  RetrieverRun run = restore("forbidden", 8);
  EXPECT_FALSE(run.timedOut) << run.describe().substr(0, 4096);
  ASSERT_NE(run.first(6), nullptr) << run.describe().substr(0, 4096) << run.stderrText.substr(0, 4096);
  const std::string text = failureText(run);
  EXPECT_FALSE(text.empty());
  EXPECT_LT(text.size(), 8u * 1024) << text.substr(0, 200);
  for (const RetrieverMessage& m : run.messages) {
    for (const std::string& field : m.fields) EXPECT_LT(field.size(), 8u * 1024) << "message " << m.type;
  }
  EXPECT_LT(run.stderrText.size(), 1024u * 1024);
  expectHonestRunRestores();
}

TEST_F(RetrieverHostileRetry, AListingWithInternalEntitiesIsRefused) {
  peer_.setHostileAnswers(R"({"mode": "listing-entities", "entity_chars": 50000, "references": 12000})");
  const auto start = std::chrono::steady_clock::now();
  RetrieverRun run = restore("entities", 8);
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_LT(secondsSince(start), 60) << run.describe();
  ASSERT_NE(run.first(6), nullptr) << run.describe() << run.stderrText;
  EXPECT_NE(failureText(run).find("internal DTD subset or entities refused"), std::string::npos) << run.describe();
  EXPECT_EQ(run.first(5), nullptr) << run.describe();
  expectHonestRunRestores();
}

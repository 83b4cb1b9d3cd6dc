// Restores from an S3 server that serves the wrong backup files (another
// pack's bytes for a pack, another pack's index for an index, another
// object's bytes for an object) or dates an index after its pack: each run
// ends within its bound with messages 4 for the files that need the wrong
// file, or a bit-exact tree; the only write that reaches the bucket is a
// rebuilt "index2", stored before its pack's "index" is removed; and the
// next honest run from the same home restores bit-exact, with nobody
// clearing a cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/targets/Target.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

struct HostileCase {
  const char* name;
  const char* answers;  // the hostile front's flag file
  bool filesFail;       // messages 4 expected (else a bit-exact restore)
};

// The PUT and DELETE requests of the front's log, from line `from` on.
std::vector<std::string> writesInLog(const std::string& log, size_t from) {
  std::vector<std::string> writes;
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < from) continue;
    if (line.find(" PUT ") != std::string::npos || line.find(" DELETE ") != std::string::npos) {
      writes.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
  }
  return writes;
}

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RetrieverHostileBackup, WrongFilesFailWhatNeedsThemAndTheNextHonestRunRestoresAll) {
  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Photos";
  const std::string home = root + "/home";
  fs::create_directories(home);
  endtoend::PhotosTree tree;
  tree.bigSize = 300000;
  tree.numbered = 6;
  endtoend::writePhotosTree(source, tree);

  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string base = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port());
  const std::string bucket = "hostile-backup";
  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket(bucket, std::nullopt, nullptr, &error)) << error.fullDescription();
  fixturebuilder::Options options;
  options.sourcePath = source;
  options.endpoint = base + "/" + bucket;
  options.secret = "S3RVER";
  options.signatureVersion = 4;
  options.home = home;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(r) << error.fullDescription();
  endtoend::writeHTTPTimeout(home, 2);

  int runs = 0;
  auto restore = [&](const std::string& label) {
    const std::string destination = root + "/restored-" + std::to_string(++runs) + "-" + label + "/Photos";
    const std::string record = root + "/record.bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source, 4), *r, destination, 3), record));
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 60;
    script.extraEnv.push_back("HOME=" + home);
    const auto started = std::chrono::steady_clock::now();
    RetrieverRun run = bundle.run(script);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45)) << run.describe();
    return std::make_pair(run, destination);
  };

  const HostileCase cases[] = {
      {"another pack's bytes", R"({"mode": "swap", "kind": "pack", "within": "-blobs/"})", true},
      {"another pack's index", R"({"mode": "swap", "kind": "index", "within": "-blobs/"})", true},
      {"another object's bytes", R"({"mode": "swap", "kind": "object"})", true},
      {"an index dated after its pack",
       R"({"mode": "late_index", "within": "-blobs/", "date": "2039-01-01T00:00:00.000Z"})", false},
      {"an index dated after another pack's bytes",
       R"({"mode": "combined", "modes": [
            {"mode": "late_index", "within": "-trees/", "date": "2039-01-01T00:00:00.000Z"},
            {"mode": "swap", "kind": "pack", "within": "-trees/"}]})",
       true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The hostile run starts as on another computer, with no local cache;
    // the honest run after it uses what that run left.
    fs::remove_all(home + "/Library/Kiv/Cache.noindex");
    const size_t logFrom = lineCount(peer.log());
    peer.setHostileAnswers(c.answers);
    auto [run, destination] = restore("hostile");
    peer.setHostileAnswers("");
    // A clear outcome: the run ends with its files failed (messages 4, or
    // message 6 when the tree itself cannot be read), or restored exactly.
    if (c.filesFail) {
      EXPECT_TRUE(run.first(4) != nullptr || run.first(6) != nullptr) << run.describe();
    } else {
      endtoend::expectRestored(run, source, destination);
    }
    EXPECT_NE(run.first(7), nullptr) << run.describe();
    // What reached the bucket: only rebuilt indexes, each stored before the
    // index it replaces is removed.
    std::map<std::string, bool> stored;
    for (const std::string& write : writesInLog(peer.log(), logFrom)) {
      SCOPED_TRACE(write);
      if (write.rfind("PUT ", 0) == 0) {
        ASSERT_EQ(write.substr(write.size() - 7), ".index2");
        stored[write.substr(4, write.size() - 5)] = true;
      } else {
        ASSERT_EQ(write.rfind("DELETE ", 0), 0u);
        ASSERT_EQ(write.substr(write.size() - 6), ".index");
        EXPECT_TRUE(stored[write.substr(7)]) << "removed before its index2 was stored";
      }
    }
    if (!c.filesFail) { EXPECT_FALSE(stored.empty()) << "the late index was rebuilt"; }

    auto [honest, honestDestination] = restore("honest");
    ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(honest, source, honestDestination));
  }
  EXPECT_EQ(peer.rejectedCount(), 0u);
}

}  // namespace

// Restores through the real program by a plain user whose processes or
// address space are limited: each run either restores the tree bit-exact,
// or ends with message 6 and then 7; it never ends by a signal and never
// outlasts its time limit. From a folder target and from S3 (s3rver).
//
// RLIMIT_NPROC counts every process and thread of the real user on the
// machine, so each test runs as a user id of its own (one no other test
// uses), and only retriever gets the limit: the fake parent keeps its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kMiB = 1024 * 1024;

struct Limit {
  long long processes = -1;
  long long addressSpace = -1;
  std::string name() const {
    if (processes >= 0) return "--nproc=" + std::to_string(processes);
    if (addressSpace % kMiB != 0) return "--as=" + std::to_string(addressSpace / 1024) + "KiB";
    return "--as=" + std::to_string(addressSpace / kMiB) + "MiB";
  }
};

// --nproc 1 to 8, then --as 128 MiB to 512 MiB in steps of 32 MiB.
std::vector<Limit> limits() {
  std::vector<Limit> all;
  for (long long n = 1; n <= 8; ++n) all.push_back(Limit{n, -1});
  for (long long m = 128; m <= 512; m += 32) all.push_back(Limit{-1, m * kMiB});
  return all;
}

void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) lchown(e.path().c_str(), uid, gid);
}

class RetrieverResourceLimits : public ::testing::Test {
 protected:
  // `firstUID`: where the search for an unused user id starts; each test
  // starts at its own.
  void setUpUser(uid_t firstUID) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    user_ = firstUID;
    while (getpwuid(user_)) user_ += 2;
    root_ = bundle_.root();
    chmod(root_.c_str(), 0755);
    source_ = root_ + "/source/Tree";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/sub");
    fs::create_directories(home_);
    endtoend::writeSeededFile(source_ + "/a.bin", 200 * 1024 + 5, 1, 7, 'a');
    endtoend::writeSeededFile(source_ + "/sub/b.txt", 3000, 2);
    endtoend::writeSeededFile(source_ + "/sub/empty", 0, 3);
    // The user's own files: the restore sets the recorded owner, which a
    // plain user can only do for itself.
    chownTree(root_ + "/source", user_, user_);
  }

  void backUp(fixturebuilder::Options options) {
    options.sourcePath = source_;
    options.home = home_;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    ASSERT_TRUE(r) << error.fullDescription();
    result_ = *r;
    chownTree(home_, user_, user_);
    if (!options.targetPath.empty()) chownTree(options.targetPath, user_, user_);
  }

  struct LimitedRun : RetrieverRun {
    std::string destination;
  };

  // Restores once under `limit` into a folder of its own, with a home of
  // its own (the keychain and target files copied, no cache yet), so that
  // every run loads the pack indexes afresh under its limit.
  void restoreUnder(const RetrieverBundle& bundle, const Limit& limit, int32_t signatureVersion) {
    SCOPED_TRACE(limit.name());
    const auto started = std::chrono::steady_clock::now();
    LimitedRun run = runUnder(bundle, limit, signatureVersion);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_LT(seconds, 60.0);
    for (const std::string& line : run.transcript) {
      EXPECT_NE(line.rfind("signal ", 0), 0u) << run.describe() << run.stderrText;
    }
    // Message 7 was answered: the frame's exit status.
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    std::vector<int> types = run.types();
    ASSERT_GE(types.size(), 2u) << run.describe();
    EXPECT_EQ(types.back(), 7) << run.describe();
    if (types[types.size() - 2] == 5) {
      EXPECT_EQ(run.first(4), nullptr) << run.describe();
      EXPECT_EQ(endtoend::compareTrees(source_, run.destination), 0) << run.describe();
      ++restored_;
      return;
    }
    ASSERT_EQ(types[types.size() - 2], 6) << run.describe();
    expectOutOfResources(run);
  }

  // A message 6 that says what it is.
  static void expectOutOfResources(const RetrieverRun& run) {
    const RetrieverMessage* failure = run.first(6);
    ASSERT_NE(failure, nullptr) << run.describe();
    ASSERT_GE(failure->fields.size(), 3u);
    EXPECT_TRUE(failure->fields[2].find("could not start a thread") != std::string::npos ||
                failure->fields[2].find("out of memory") != std::string::npos ||
                failure->fields[2].find("Cannot allocate memory") != std::string::npos)
        << run.describe();
  }

  // One run under `limit`, into a folder and with a home of their own.
  LimitedRun runUnder(const RetrieverBundle& bundle, const Limit& limit, int32_t signatureVersion) {
    const std::string parent = root_ + "/restored" + limit.name() + "-" + std::to_string(runs_++);
    const std::string home = parent + "-home";
    fs::create_directories(parent);
    fs::create_directories(home + "/Library/Kiv");
    fs::copy(home_ + "/Library/Kiv/config", home + "/Library/Kiv/config", fs::copy_options::recursive);
    chownTree(home, user_, user_);
    chown(parent.c_str(), user_, user_);
    const std::string destination = parent + "/Tree";
    RetrieverParamSet ps(endtoend::bucketForFixture(result_, source_, signatureVersion), *result_.commitBlobKey,
                         result_.rootItemName, result_.treeVersion, *result_.treeBlobKey, std::nullopt, user_,
                         user_, false, destination, 3);
    const std::string record = parent + ".record";
    EXPECT_TRUE(endtoend::writeRecord(ps, record));
    chmod(record.c_str(), 0644);

    RetrieverScript s;
    s.recordPath = record;
    s.timeoutSeconds = 60;
    s.extraEnv = {"HOME=" + home};
    s.wrapper = {"setpriv", "--reuid=" + std::to_string(user_), "--regid=" + std::to_string(user_),
                 "--clear-groups"};
    s.processLimit = limit.processes;
    s.addressSpaceLimit = limit.addressSpace;
    LimitedRun run;
    static_cast<RetrieverRun&>(run) = bundle.run(s);
    run.destination = destination;
    return run;
  }

  // Just enough address space to get past the dynamic loader, and a little
  // more: each run ends with a reason, never by a signal. Before the pipe
  // exchange starts that is a non-zero exit with the reason on standard
  // error; once it has, message 6 and then 7.
  void startUnderTheLowestLimits() {
    auto limitOf = [](long long kib) { return Limit{-1, kib * 1024}; };
    auto run = [&](long long kib) {
      RetrieverRun r = runUnder(bundle_, limitOf(kib), 4);
      r.stderrText.resize(std::min<size_t>(r.stderrText.size(), 2000));
      return r;
    };
    auto signalled = [](const RetrieverRun& r) {
      return std::any_of(r.transcript.begin(), r.transcript.end(),
                         [](const std::string& line) { return line.rfind("signal ", 0) == 0; });
    };
    // The loader's own failures: it cannot map the libraries (exit 127,
    // its error on standard error), or it fails before writing one.
    auto inTheLoader = [&](const RetrieverRun& r) {
      return r.exitStatus == 127 || (signalled(r) && r.stderrText.empty());
    };
    // The lowest limit, to 4 KiB, at which the loader gets through, and
    // then the lowest at which the pipe exchange starts.
    auto lowest = [&](long long low, long long high, const std::function<bool(const RetrieverRun&)>& below) {
      while (high - low > 4) {
        const long long mid = (low + high) / 2 / 4 * 4;
        (below(run(mid)) ? low : high) = mid;
      }
      return high;
    };
    const long long started = lowest(16 * 1024, 256 * 1024, inTheLoader);
    SCOPED_TRACE("past the loader at " + std::to_string(started) + " KiB");
    const long long exchanging =
        lowest(started, started + 64 * 1024, [&](const RetrieverRun& r) { return r.messages.empty(); });
    SCOPED_TRACE("exchange from " + std::to_string(exchanging) + " KiB");
    std::vector<long long> checked;
    for (long long kib = started; kib < started + 512; kib += 16) checked.push_back(kib);
    for (long long kib = exchanging - 64; kib < exchanging + 64; kib += 16) checked.push_back(kib);
    for (long long kib = exchanging + 256; kib < exchanging + 4096; kib += 512) checked.push_back(kib);
    for (long long kib : checked) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      const RetrieverRun r = run(kib);
      EXPECT_FALSE(signalled(r)) << r.describe() << r.stderrText;
      EXPECT_FALSE(r.timedOut) << r.describe();
      if (r.messages.empty()) {
        EXPECT_FALSE(r.pidWritten) << r.describe();
        EXPECT_NE(r.exitStatus, 0) << r.describe();
        EXPECT_NE(r.exitStatus, 127) << r.describe() << r.stderrText;
        EXPECT_NE(r.stderrText.find("retriever exiting: "), std::string::npos) << r.stderrText;
        continue;
      }
      std::vector<int> types = r.types();
      EXPECT_EQ(r.exitStatus, 0) << r.describe();
      ASSERT_GE(types.size(), 2u) << r.describe();
      EXPECT_EQ(types.back(), 7) << r.describe();
      if (types[types.size() - 2] != 5) {
        EXPECT_EQ(types[types.size() - 2], 6) << r.describe();
        expectOutOfResources(r);
      }
    }
  }

  // The process limits one after the other (they count every process of
  // the user), then the address-space limits, a few at a time, each lane
  // with a bundle of its own.
  void restoreUnderEachLimit(int32_t signatureVersion) {
    std::vector<Limit> processLimits, addressSpaceLimits;
    for (const Limit& limit : limits()) (limit.processes >= 0 ? processLimits : addressSpaceLimits).push_back(limit);
    for (const Limit& limit : processLimits) restoreUnder(bundle_, limit, signatureVersion);
    // The bundles are made before any lane starts a process: a copy of
    // retriever still open for writing in one lane would be inherited by
    // another lane's child, and its exec would fail (ETXTBSY).
    std::vector<std::unique_ptr<RetrieverBundle>> bundles;
    for (int lane = 0; lane < kLanes; ++lane) {
      bundles.push_back(std::make_unique<RetrieverBundle>());
      chmod(bundles.back()->root().c_str(), 0755);
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        for (size_t i; (i = next++) < addressSpaceLimits.size();) {
          restoreUnder(*bundles[lane], addressSpaceLimits[i], signatureVersion);
        }
      });
    }
    for (std::thread& lane : lanes) lane.join();
    // Enough room restores: 8 processes and the largest address spaces.
    EXPECT_GE(restored_.load(), 2);
  }

  static constexpr int kLanes = 3;
  RetrieverBundle bundle_;
  uid_t user_ = 0;
  std::string root_, source_, home_;
  fixturebuilder::Result result_;
  std::atomic<int> restored_{0};
  std::atomic<int> runs_{0};
};

}  // namespace

TEST_F(RetrieverResourceLimits, FromAFolderTarget) {
  ASSERT_NO_FATAL_FAILURE(setUpUser(47401));
  if (IsSkipped()) return;
  fixturebuilder::Options options;
  options.targetPath = root_ + "/target";
  ASSERT_NO_FATAL_FAILURE(backUp(options));
  restoreUnderEachLimit(4);
}

TEST_F(RetrieverResourceLimits, FromS3) {
  ASSERT_NO_FATAL_FAILURE(setUpUser(47402));
  if (IsSkipped()) return;
  S3TestPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const std::string bucket = "limits";
  S3Service s3(testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer.port(), false);
  Error error;
  ASSERT_TRUE(s3.createS3Bucket(bucket, std::nullopt, nullptr, &error)) << error.fullDescription();
  fixturebuilder::Options options;
  options.endpoint = "http://S3RVER@127.0.0.1:" + std::to_string(peer.port()) + "/" + bucket;
  options.secret = "S3RVER";
  ASSERT_NO_FATAL_FAILURE(backUp(options));
  restoreUnderEachLimit(4);
}

TEST_F(RetrieverResourceLimits, JustEnoughAddressSpaceToStart) {
  ASSERT_NO_FATAL_FAILURE(setUpUser(47403));
  if (IsSkipped()) return;
  fixturebuilder::Options options;
  options.targetPath = root_ + "/target";
  ASSERT_NO_FATAL_FAILURE(backUp(options));
  startUnderTheLowestLimits();
}

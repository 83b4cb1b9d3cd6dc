// retriever over a local cache and a destination damaged the way anyone with
// the user's rights could damage them: the cached encryption dat file or
// salt replaced by a FIFO, a link to /dev/zero or a 4 GiB sparse file, and
// the temporary files a run that was killed mid-file left in the
// destination. Each run ends promptly, with a clear error or a bit-exact
// tree, in little memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

using ::testing::Lt;
using ::testing::Optional;

namespace {

// What a damaged cache may cost at most, as peak resident memory.
constexpr long kMaxResidentKiB = 256 * 1024;

struct Damage {
  const char* name;
  std::function<void(const std::string& path)> plant;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"4 GiB sparse file",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
         close(fd);
       }},
  };
  return all;
}

class RetrieverDamagedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Documents";
    home_ = root_ + "/home";
    fs::create_directories(source_ + "/nested");
    fs::create_directories(home_);
    endtoend::writeSeededFile(source_ + "/note.txt", 1000, 1);
    endtoend::writeSeededFile(source_ + "/nested/photo.raw", 300000, 2, 5, 'x');
  }

  fixturebuilder::Result backUp(int32_t encryptionVersion) {
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.targetPath = root_ + "/target-" + std::to_string(++targets_);
    options.home = home_;
    options.encryptionVersion = encryptionVersion;
    Error error;
    auto result = fixturebuilder::buildFixture(options, &error);
    EXPECT_TRUE(result) << error.fullDescription();
    return result ? *result : fixturebuilder::Result{};
  }

  std::string cacheFolder(const fixturebuilder::Result& r) const {
    return home_ + "/Library/Kiv/Cache.noindex/" + r.targetUUID + "/" + r.computerUUID;
  }

  // Replaces whatever is at `path` with the damage.
  void plant(const Damage& damage, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::error_code ec;
    fs::remove_all(path, ec);
    damage.plant(path);
  }

  RetrieverRun restore(const fixturebuilder::Result& r, const std::string& destination, int killAt = -1) {
    RetrieverParamSet ps = endtoend::paramSetForFixture(endtoend::bucketForFixture(r, source_), r, destination, 3);
    const std::string record = root_ + "/record-" + std::to_string(++records_) + ".bin";
    endtoend::writeRecord(ps, record);
    RetrieverScript s;
    s.recordPath = record;
    s.killAt = killAt;
    // Generous for a slow machine; a run that blocks on the cache never
    // ends by itself and meets it.
    s.timeoutSeconds = 60;
    s.extraEnv = {"HOME=" + home_};
    return bundle_.run(s);
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  int targets_ = 0;
  int records_ = 0;
};

}  // namespace

// The cached dat file is preferred to the target's; one that is not a
// regular file of dat-file size is a damaged cache, which ends the restore
// in its set-up with an error that names the file, before anything is
// restored. Once the damage is gone the same backup restores bit-exact.
TEST_F(RetrieverDamagedCache, CachedDatFileThatIsNotASmallRegularFileEndsTheRunWithAClearError) {
  fixturebuilder::Result r = backUp(3);
  ASSERT_TRUE(r.commitBlobKey);
  const std::string datFile = cacheFolder(r) + "/encryptionv3.dat";
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    plant(damage, datFile);
    const std::string destination = root_ + "/restored-" + std::to_string(records_ + 1) + "/Documents";
    RetrieverRun run = restore(r, destination);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    const RetrieverMessage* failure = run.first(6);
    ASSERT_NE(failure, nullptr) << run.describe();
    ASSERT_EQ(failure->fields.size(), 3u) << run.describe();
    EXPECT_EQ(failure->fields[0], "\"UnixErrorDomain\"");
    EXPECT_NE(failure->fields[2].find(datFile), std::string::npos) << failure->fields[2];
    EXPECT_EQ(run.first(2), nullptr) << run.describe();
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_THAT(run.peakResidentKiB, Optional(Lt(kMaxResidentKiB)));
  }

  fs::remove(datFile);
  const std::string destination = root_ + "/restored-after/Documents";
  RetrieverRun run = restore(r, destination);
  ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));
}

// The cached salt of a version-1 computer that cannot be read is fetched
// from the target again: the restore is bit-exact.
TEST_F(RetrieverDamagedCache, CachedSaltThatIsNotASmallRegularFileIsFetchedAgain) {
  fixturebuilder::Result r = backUp(1);
  ASSERT_TRUE(r.commitBlobKey);
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    plant(damage, cacheFolder(r) + "/salt.dat");
    const std::string destination = root_ + "/restored-" + std::to_string(records_ + 1) + "/Documents";
    RetrieverRun run = restore(r, destination);
    EXPECT_FALSE(run.timedOut) << run.describe();
    ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));
    EXPECT_THAT(run.peakResidentKiB, Optional(Lt(kMaxResidentKiB)));
  }
}

// A run killed while its workers write files leaves their temporary files
// (private, partly written) in the destination. The next run into the same
// destination restores everything bit-exact and removes them; names that
// only look like them stay.
TEST_F(RetrieverDamagedCache, TemporaryFilesOfAKilledRunAreRemovedByTheNextRun) {
  fs::create_directories(source_ + "/nested/more");
  for (int i = 0; i < 4; ++i) {
    endtoend::writeSeededFile(source_ + "/big-" + std::to_string(i), 1500000 + i, 10 + i);
    endtoend::writeSeededFile(source_ + "/nested/more/big-" + std::to_string(i), 1200000 + i, 20 + i);
  }
  fixturebuilder::Result r = backUp(3);
  ASSERT_TRUE(r.commitBlobKey);
  const std::string destination = root_ + "/restored/Documents";

  // Messages 1 to 5 are set-up; from about the 6th on the workers report
  // their chunks, each after its file's temporary file was made.
  RetrieverRun killed = restore(r, destination, 12);
  ASSERT_NE(std::find(killed.transcript.begin(), killed.transcript.end(), "killed"), killed.transcript.end())
      << killed.describe();
  ASSERT_NE(std::find(killed.transcript.begin(), killed.transcript.end(), "signal 9"), killed.transcript.end())
      << killed.describe();
  const std::vector<std::string> left = endtoend::temporaryFilesBelow(destination);
  ASSERT_FALSE(left.empty()) << killed.describe();

  const std::vector<std::string> lookAlikes = {destination + "/.kiv-restore-0123456789abcde",
                                               destination + "/nested/.kiv-restore-0123456789abcdef0"};
  for (const std::string& path : lookAlikes) endtoend::writeSeededFile(path, 10, 1);
  const std::string folderLookAlike = destination + "/nested/.kiv-restore-00000000aaaaaaaa";
  fs::create_directory(folderLookAlike);

  RetrieverRun run = restore(r, destination);
  ASSERT_NE(run.first(5), nullptr) << run.describe();
  for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : lookAlikes) EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_TRUE(fs::is_directory(folderLookAlike));
  // Without them (and with the times the restore gave their folders) the
  // destination is the source.
  for (const std::string& folder : {destination, destination + "/nested"}) {
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    for (const std::string& path : lookAlikes) {
      if (fs::path(path).parent_path() == folder) fs::remove(path);
    }
    if (fs::path(folderLookAlike).parent_path() == folder) fs::remove(folderLookAlike);
    endtoend::setTimes(folder, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  EXPECT_EQ(endtoend::temporaryFilesBelow(destination), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));
}

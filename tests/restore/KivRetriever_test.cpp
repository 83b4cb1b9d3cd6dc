// The process frame of retriever, driven through the fake parent as real
// processes: the start-up failures and every exit path of the pipe protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataIO.h"
#include "keelson/targets/Target.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/RetrieverHarness.h"

namespace fs = std::filesystem;

namespace {

class KivRetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = bundle_.root() + "/home";
    fs::create_directories(home_);
    chmod(home_.c_str(), 0755);
  }

  RetrieverScript script() const {
    RetrieverScript s;
    s.timeoutSeconds = 30;
    s.extraEnv = {"HOME=" + home_};
    return s;
  }

  // A well-formed record for a backup set whose repository cannot be opened
  // (no target data, no password): the restore fails at set-up.
  std::string writeRecord() const {
    auto target = sampleTarget();
    auto bucket = std::make_shared<Bucket>(target, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "Documents",
                                           "0F8F7A9C-1D2E-4B3A-8C7D-6E5F4A3B2C1D", "/Users/me/Documents",
                                           std::nullopt, 1);
    auto sha1 = [](char c) { return *BlobKey::createWithSHA1(std::string(40, c), 1, true, 0, nullptr); };
    RetrieverParamSet ps(bucket, sha1('a'), "Documents", 22, sha1('b'), std::nullopt, getuid(), getgid(), false,
                         bundle_.root() + "/restored", 3);
    Data bytes;
    BufferedOutputStream bos(&bytes);
    Error error;
    EXPECT_TRUE(ps.writeTo(bos, &error) && bos.flush(&error));
    std::string path = bundle_.root() + "/record.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // A record that ends after a backup set whose property list is empty: the
  // backup set cannot be built. The parent keeps standard input open.
  std::string writeGarbageRecord() const {
    Data bytes;
    sampleTarget()->writeTo(bytes);
    DataIO::write(Data(), bytes);
    std::string path = bundle_.root() + "/garbage.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::shared_ptr<Target> sampleTarget() const {
    return Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607",
                          URL::fileURLWithPath(bundle_.root() + "/no-such-target"),
                          TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false,
                          std::nullopt, false, 4);
  }

  RetrieverBundle bundle_;
  std::string home_;
};

}  // namespace

TEST_F(KivRetrieverTest, WrongParentGetsMessage6ThenEnd) {
  // The same parent program, but not at Kiv.app/Contents/MacOS/Kiv.
  std::string stray = bundle_.root() + "/elsewhere/Kiv";
  fs::create_directories(fs::path(stray).parent_path());
  fs::copy_file(bundle_.parentPath(), stray);
  RetrieverRun run = bundle_.runWithParent(stray, script());
  ASSERT_EQ(run.types(), (std::vector<int>{6, 7})) << run.describe();
  EXPECT_FALSE(run.pidWritten);
  const RetrieverMessage& m = run.messages[0];
  ASSERT_EQ(m.fields.size(), 3u);
  EXPECT_EQ(m.fields[0], "\"KivRetrieverErrorDomain\"");
  EXPECT_EQ(m.fields[1], "-1");
  EXPECT_EQ(m.fields[2], "\"wrong parent exe " + stray + " (expected " + bundle_.root() +
                             "/Kiv.app/Contents/MacOS/Kiv)\"");
  EXPECT_EQ(run.exitStatus, 0) << run.describe();
}

TEST_F(KivRetrieverTest, EndOfInputInsteadOfTheRecord) {
  // Standard input closed after the pid: the record read fails, message 6
  // carries the read error, and its answer cannot be read.
  RetrieverRun run = bundle_.run(script());
  EXPECT_TRUE(run.pidWritten);
  ASSERT_EQ(run.types(), (std::vector<int>{6})) << run.describe();
  EXPECT_EQ(run.messages[0].fields[0], "\"BufferedInputStreamErrorDomain\"");
  EXPECT_EQ(run.messages[0].fields[1], "-4");
  EXPECT_EQ(run.exitStatus, 1) << run.describe();
}

TEST_F(KivRetrieverTest, UnreadableRecordReportsTheReadErrorAndEnds) {
  RetrieverScript s = script();
  s.recordPath = writeGarbageRecord();
  RetrieverRun run = bundle_.run(s);
  ASSERT_EQ(run.types(), (std::vector<int>{6, 7})) << run.describe();
  EXPECT_EQ(run.exitStatus, 0) << run.describe();
}

TEST_F(KivRetrieverTest, RestoreFailureIsMessage6ThenEnd) {
  RetrieverScript s = script();
  s.recordPath = writeRecord();
  RetrieverRun run = bundle_.run(s);
  ASSERT_FALSE(run.types().empty()) << run.describe();
  EXPECT_EQ(run.types().back(), 7) << run.describe();
  ASSERT_NE(run.first(6), nullptr) << run.describe();
  EXPECT_EQ(run.first(5), nullptr);
  EXPECT_EQ(run.exitStatus, 0) << run.describe();
}

TEST_F(KivRetrieverTest, ExitPathsOfThePipeProtocol) {
  struct Case {
    const char* name;
    int closeStdinAt;
    int closeStdoutAfter;
    int vanishAt;
    int exitStatus;
  };
  // With an unreadable record the exchange is: pid, message 6 (#1),
  // message 7 (#2).
  Case cases[] = {
      {"end of input instead of the answer to 7", 2, -1, -1, 1},
      {"end of input instead of the answer to 6", 1, -1, -1, 1},
      {"stdout closed before message 7", -1, 1, -1, 0},
      {"stdout closed before message 6", -1, 0, -1, 1},
      {"parent vanishes while message 6 is pending", -1, -1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetrieverScript s = script();
    s.recordPath = writeGarbageRecord();
    s.closeStdinAt = c.closeStdinAt;
    s.closeStdoutAfter = c.closeStdoutAfter;
    s.vanishAt = c.vanishAt;
    RetrieverRun run = bundle_.run(s);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.describe();
  }
}

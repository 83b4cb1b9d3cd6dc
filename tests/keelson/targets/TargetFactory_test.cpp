#include "keelson/targets/TargetFactory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "keelson/io/Streams.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUUID1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUUID2 = "22222222-2222-4222-8222-222222222222";

std::shared_ptr<Target> makeTarget(const std::string& uuid, uint32_t budgetGB = 0) {
  return Target::create(uuid, *URL::create("file:///Volumes/Disk/" + uuid), TargetSchedule::withDefaults(),
                        false, 0, budgetGB, false, std::nullopt, false, std::nullopt, false, 4);
}

// Counts the error lines logged while it is installed.
class CountingSink : public LogSink {
 public:
  void writeLine(int64_t flag, const std::string& message, bool) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (flag == kVTLogFlagError) errors.push_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> errors;
};

class RecordingListener : public TargetFactoryChangeListener {
 public:
  void targetFactoryTargetWasAdded(const std::shared_ptr<Target>& t) override {
    record("added " + t->targetUUID());
  }
  void targetFactoryTargetWasUpdatedFrom(const std::shared_ptr<Target>& from,
                                         const std::shared_ptr<Target>& to) override {
    record("updated " + from->targetUUID() + " " + std::to_string(from->budgetGB()) + "->" +
           std::to_string(to->budgetGB()));
  }
  void targetFactoryTargetWasDeleted(const std::shared_ptr<Target>& t) override {
    record("deleted " + t->targetUUID());
  }
  // Waits (at most 20 seconds) until `event` has been told.
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(events, {});
  }

 private:
  void record(std::string event) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

}  // namespace

class TargetFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-targets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    targetsDir = root + "/config/targets";
    cacheDir = root + "/Cache.noindex";
    keychain = std::make_shared<MemoryKeychain>();
    KeychainFactory::setKeychainForTesting(keychain);
  }
  void TearDown() override {
    KeychainFactory::setKeychainForTesting(nullptr);
    fs::remove_all(root);
  }
  void writeTargetFile(const std::string& name, const Target& target) {
    fs::create_directories(targetsDir);
    ASSERT_TRUE(Streams::writeData(target.toPlist()->XMLData(), targetsDir + "/" + name, getuid(),
                                   getgid(), nullptr, nullptr));
  }
  std::string root, targetsDir, cacheDir;
  std::shared_ptr<MemoryKeychain> keychain;
};

TEST_F(TargetFactoryTest, LoadsOnlyTargetFilesAndLogsTheBadOnes) {
  {
    TargetFactory empty(targetsDir, cacheDir);  // no targets folder: empty, no error
    EXPECT_TRUE(empty.sortedTargets().empty());
  }
  writeTargetFile(std::string(kUUID2) + ".target", *makeTarget(kUUID2));
  writeTargetFile(std::string(kUUID1) + ".target", *makeTarget(kUUID1));
  { std::ofstream(targetsDir + "/notes.target") << "just text"; }
  auto other = makeTarget(kUUID1)->toPlist();
  other->putString("b2", "targetType");
  { std::ofstream(targetsDir + "/other.target") << stringFromData(other->XMLData()); }
  // Temporaries of atomic writes and other names are never loaded.
  writeTargetFile(std::string(kUUID1) + ".target.Ab12Cd", *makeTarget("33333333-3333-4333-8333-333333333333"));
  writeTargetFile("readme.txt", *makeTarget("44444444-4444-4444-8444-444444444444"));
  // A link is not followed; a FIFO or a huge file is neither waited for
  // nor read.
  ASSERT_EQ(symlink((targetsDir + "/" + kUUID1 + ".target").c_str(), (targetsDir + "/link.target").c_str()), 0);
  ASSERT_EQ(mkfifo((targetsDir + "/fifo.target").c_str(), 0600), 0);
  {
    const int fd = open((targetsDir + "/sparse.target").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
    close(fd);
  }

  CountingSink sink;
  LogOutput::setSink(&sink);
  TargetFactory factory(targetsDir, cacheDir);
  LogOutput::setSink(nullptr);
  auto targets = factory.sortedTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]->targetUUID(), kUUID1);
  EXPECT_EQ(targets[1]->targetUUID(), kUUID2);
  EXPECT_EQ(sink.errors.size(), 5u);  // text, foreign type, link, FIFO, huge file
  for (const auto& line : sink.errors) EXPECT_NE(line.find("failed to parse target file"), std::string::npos);
  EXPECT_TRUE(factory.targetWithUUID(kUUID2));
  EXPECT_FALSE(factory.targetWithUUID("55555555-5555-4555-8555-555555555555"));

  Error error;
  EXPECT_FALSE(TargetFactory::targetWithPlistPath(targetsDir + "/other.target", &error));
  EXPECT_EQ(error.domain(), "TargetFactoryErrorDomain");
  EXPECT_EQ(error.description(), "unknown target type 'b2'");
  EXPECT_FALSE(TargetFactory::targetWithPlistPath(targetsDir + "/notes.target", &error));
  EXPECT_EQ(error.description().rfind("error parsing " + targetsDir + "/notes.target: ", 0), 0u);
  EXPECT_FALSE(TargetFactory::targetWithPlistPath(targetsDir + "/sparse.target", &error));
  EXPECT_EQ(error.code(), EFBIG);
  EXPECT_EQ(error.description(), "failed to read " + targetsDir + "/sparse.target: File too large");
}

TEST_F(TargetFactoryTest, SaveDeleteAndReplace) {
  TargetFactory factory(targetsDir, cacheDir);
  auto listener = std::make_shared<RecordingListener>();
  Error error;
  ASSERT_TRUE(factory.saveTarget(*makeTarget(kUUID1), &error)) << error.description();
  ASSERT_EQ(factory.sortedTargets().size(), 1u);
  EXPECT_TRUE(fs::exists(targetsDir + "/" + kUUID1 + ".target"));
  EXPECT_TRUE(*factory.targetWithUUID(kUUID1) == *makeTarget(kUUID1));

  // A UUID that is no UUID never becomes a file name.
  EXPECT_FALSE(factory.saveTarget(*makeTarget("../escape"), &error));
  EXPECT_EQ(error.domain(), "TargetFactoryErrorDomain");
  EXPECT_FALSE(fs::exists(root + "/config/escape.target"));

  // Replacing with the same UUID removes its keychain items and cache folder.
  ASSERT_TRUE(makeTarget(kUUID1)->setSecret("secret", std::nullopt, nullptr));
  ASSERT_TRUE(makeTarget(kUUID1)->setPassphrase("phrase", std::nullopt, nullptr));
  fs::create_directories(cacheDir + "/" + kUUID1 + "/packsets");
  ASSERT_TRUE(factory.replaceTarget(*makeTarget(kUUID1), *makeTarget(kUUID1, 9), &error));
  EXPECT_EQ(factory.targetWithUUID(kUUID1)->budgetGB(), 9u);
  EXPECT_FALSE(makeTarget(kUUID1)->secret(&error));
  EXPECT_EQ(error.code(), kErrorSecretNotFound);
  EXPECT_FALSE(makeTarget(kUUID1)->passphrase(&error));
  EXPECT_FALSE(fs::exists(cacheDir + "/" + kUUID1));

  ASSERT_TRUE(factory.deleteTarget(*makeTarget(kUUID1), &error));
  EXPECT_TRUE(factory.sortedTargets().empty());
  EXPECT_FALSE(factory.deleteTarget(*makeTarget(kUUID1), &error));  // its file is gone
  EXPECT_EQ(error.code(), ENOENT);

  ASSERT_TRUE(factory.saveTarget(*makeTarget(kUUID1), &error));
  ASSERT_TRUE(factory.saveTarget(*makeTarget(kUUID2), &error));
  ASSERT_TRUE(factory.deleteAllTargets(&error));
  EXPECT_EQ(factory.sortedTargets().size(), 2u);  // no reload by itself
  factory.refresh();
  EXPECT_TRUE(factory.sortedTargets().empty());
}

TEST_F(TargetFactoryTest, ListenersHearOfChangesToTheFiles) {
  writeTargetFile(std::string(kUUID1) + ".target", *makeTarget(kUUID1, 1));
  writeTargetFile(std::string(kUUID2) + ".target", *makeTarget(kUUID2, 1));
  TargetFactory factory(targetsDir, cacheDir);
  auto listener = std::make_shared<RecordingListener>();
  factory.addChangeListener(listener);

  // Another program changes one budget: exactly one update.
  writeTargetFile(std::string(kUUID1) + ".target", *makeTarget(kUUID1, 5));
  ASSERT_TRUE(listener->waitFor(std::string("updated ") + kUUID1 + " 1->5"));
  // A deleted file, then a new one.
  fs::remove(targetsDir + "/" + kUUID2 + ".target");
  ASSERT_TRUE(listener->waitFor(std::string("deleted ") + kUUID2));
  const std::string uuid3 = "33333333-3333-4333-8333-333333333333";
  writeTargetFile(uuid3 + ".target", *makeTarget(uuid3));
  ASSERT_TRUE(listener->waitFor("added " + uuid3));
  auto events = listener->take();
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("updated ") + kUUID1 + " 1->5"), 1);
  EXPECT_EQ(events.size(), 3u);

  // A refresh with nothing changed tells nothing; a removed listener hears nothing.
  factory.refresh();
  EXPECT_TRUE(listener->take().empty());
  factory.removeChangeListener(listener);
  Error error;
  ASSERT_TRUE(factory.saveTarget(*makeTarget(kUUID2), &error));
  EXPECT_TRUE(listener->take().empty());
}

TEST_F(TargetFactoryTest, MonitorPicksUpAFolderMadeAfterItStarted) {
  TargetFactory factory(targetsDir, cacheDir);
  auto listener = std::make_shared<RecordingListener>();
  factory.addChangeListener(listener);
  writeTargetFile(std::string(kUUID1) + ".target", *makeTarget(kUUID1));
  ASSERT_TRUE(listener->waitFor(std::string("added ") + kUUID1));
}

TEST_F(TargetFactoryTest, WithoutItsMonitorThreadTheRegistryStillWorksAndTellsItsOwnChanges) {
  TargetFactory factory(targetsDir, cacheDir);
  auto listener = std::make_shared<RecordingListener>();
  ThreadStart::setFailingStarts(1);
  factory.addChangeListener(listener);
  ThreadStart::setFailingStarts(0, 0);
  Error error;
  ASSERT_TRUE(factory.saveTarget(*makeTarget(kUUID1), &error)) << error.fullDescription();
  EXPECT_EQ(listener->take(), (std::vector<std::string>{std::string("added ") + kUUID1}));
  EXPECT_EQ(factory.sortedTargets().size(), 1u);
}

#include "keelson/shared/VTLog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/platform/ProgramName.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/System.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::readFile;

namespace {

constexpr uint32_t kUID = 4321;
constexpr uint32_t kGID = 4322;

// The singleton is made once per process: give it a home folder of its own
// and the cache owner before any test touches it. The set-up happens when the
// VTLog tests start, not for the whole binary, so the other tests of this
// folder keep their HOME, umask and cache owner; it is undone when they end
// (the singleton itself stays as made).
class VTLogEnvironment : public ::testing::EmptyTestEventListener {
 public:
  static constexpr const char* kSuite = "VTLog";
  // Not the test program's file name: the folder follows the name set.
  static constexpr const char* kProgramName = "kiv_vtlog_test";

  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    if (std::string(suite.name()) != kSuite) return;
    const char* oldHome = getenv("HOME");
    savedHome_ = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    setenv("HOME", home.path().c_str(), 1);
    ProgramName::set(kProgramName);
    SystemLog::setObserverForTesting([this](const std::string& m) { systemLog.push_back(m); });
    CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
    savedOwner_ = {owner.uid(), owner.gid()};
    if (geteuid() == 0) owner.setUID(kUID, kGID);
    savedUmask_ = umask(077);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    if (std::string(suite.name()) != kSuite) return;
    umask(savedUmask_);
    CacheOwnership::sharedCacheOwnership().setUID(savedOwner_.first, savedOwner_.second);
    SystemLog::setObserverForTesting(nullptr);
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  systemtest::ScratchFolder home;
  std::vector<std::string> systemLog;

 private:
  std::optional<std::string> savedHome_;
  std::pair<uint32_t, uint32_t> savedOwner_;
  mode_t savedUmask_ = 0;
};

VTLogEnvironment* const gEnvironment = [] {
  auto* environment = new VTLogEnvironment;
  ::testing::UnitTest::GetInstance()->listeners().Append(environment);
  return environment;
}();

std::string logFile() {
  std::optional<std::string> path = VTLog::sharedVTLog().fileLogger().currentLogFilePath();
  return path.value_or("");
}

// The messages of the lines added to the log file by `action`.
std::vector<std::string> linesWrittenBy(const std::function<void()>& action) {
  VTLog::sharedVTLog();
  const std::string before = readFile(logFile());
  action();
  const std::string after = readFile(logFile());
  std::vector<std::string> messages;
  std::istringstream lines(after.substr(before.size()));
  std::string line;
  while (std::getline(lines, line)) {
    // Strip "yyyy/MM/dd HH:mm:ss:SSS  ".
    messages.push_back(line.size() > 25 ? line.substr(25) : line);
  }
  return messages;
}

TEST(VTLog, SetUpWritesStartLinesIntoTheFolderOfTheProgramsOwnName) {
  VTLog& log = VTLog::sharedVTLog();
  EXPECT_EQ(&log, &VTLog::sharedVTLog());
  EXPECT_EQ(log.vtLogLevel(), 3);
  const std::string name = VTLogEnvironment::kProgramName;
  ASSERT_NE(name, program_invocation_short_name);
  const std::string folder = gEnvironment->home.path() + "/Library/Logs/" + name;
  EXPECT_EQ(log.logFileManager().logsDirectory(), folder);
  const std::string file = logFile();
  ASSERT_EQ(file.rfind(folder + "/" + name + " ", 0), 0u) << file;

  std::string exe = ExePath::pathOfExe().value_or("?");
  std::string text = readFile(file);
  EXPECT_NE(text.find(std::string("] ") + program_invocation_name + " started from " +
                      exe.substr(0, exe.find_last_of('/')) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] OS X version: " + System::productVersion(nullptr).value_or("") + "\n"),
            std::string::npos)
      << text;

  if (geteuid() == 0) {
    struct stat st = systemtest::lstatOf(file);
    EXPECT_EQ(st.st_uid, kUID);
    EXPECT_EQ(st.st_gid, kGID);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(gEnvironment->systemLog,
              (std::vector<std::string>{"setting log file ownership to 4321:4322 for " + file,
                                        "setting log file permissions to 666 for " + file}));
  }
}

TEST(VTLog, SettingTheLevel) {
  VTLog& log = VTLog::sharedVTLog();
  log.setVTLogLevel(3);
  auto everyLevel = [] {
    VTLogError("e");
    VTLogWarn("w");
    VTLogInfo("i");
    VTLogDetail("d");
    VTLogDebug("g");
  };

  EXPECT_TRUE(linesWrittenBy([&] { log.setVTLogLevel(3); }).empty());

  std::vector<std::string> lines = linesWrittenBy([&] {
    log.setVTLogLevel(0);
    everyLevel();
    log.setVTLogLevel(0);
  });
  EXPECT_EQ(lines, std::vector<std::string>{"log level: None"});
  EXPECT_EQ(logLevelFlags.load(), 0);

  // Outside the table: every level off, named by its number; the word then
  // reads as level 0, so the same value is applied (and written) again.
  lines = linesWrittenBy([&] {
    log.setVTLogLevel(9);
    everyLevel();
    log.setVTLogLevel(9);
    log.setVTLogLevel(-1);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"log level: 9", "log level: 9", "log level: -1"}));
  EXPECT_EQ(logLevelFlags.load(), 0);
  EXPECT_EQ(log.vtLogLevel(), 0);

  lines = linesWrittenBy([&] {
    log.setVTLogLevel(2);
    everyLevel();
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "log level: Warn");
  EXPECT_EQ(lines[1].rfind("ERROR [thread ", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "] e");
  EXPECT_EQ(lines[2].rfind("WARN [thread ", 0), 0u);

  lines = linesWrittenBy([&] {
    log.setVTLogLevel(5);
    VTLogDebug("g");
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "log level: Debug");
  EXPECT_EQ(lines[1].rfind("DEBUG [thread ", 0), 0u);
  EXPECT_NE(lines[1].find(" VTLog_test.cpp:"), std::string::npos) << lines[1];
  EXPECT_EQ(logLevelFlags.load(), 31);
}

TEST(VTLog, LevelNamesAndFlagWords) {
  const int64_t flags[] = {0, 1, 3, 7, 15, 31};
  for (int32_t level = 0; level <= 5; ++level) {
    EXPECT_EQ(VTLog::flagsForLevel(level), flags[level]);
    EXPECT_EQ(VTLog::levelForFlags(flags[level]), level);
  }
  EXPECT_EQ(VTLog::flagsForLevel(6), 0);
  EXPECT_EQ(VTLog::levelForFlags(2), 0);
  EXPECT_EQ(VTLog::levelForFlags(63), 0);

  EXPECT_EQ(VTLog::vtLogLevelForName("DEBUG"), 5);
  EXPECT_EQ(VTLog::vtLogLevelForName("Error"), 1);
  EXPECT_EQ(VTLog::vtLogLevelForName("warn"), 2);
  EXPECT_EQ(VTLog::vtLogLevelForName("none"), 0);
  EXPECT_EQ(VTLog::vtLogLevelForName("debugging"), 0);
  EXPECT_EQ(VTLog::vtLogLevelForName(""), 0);

  EXPECT_EQ(VTLog::nameForVTLogLevel(1), "Error");
  EXPECT_EQ(VTLog::nameForVTLogLevel(5), "Debug");
  EXPECT_EQ(VTLog::nameForVTLogLevel(0), "none");
  EXPECT_EQ(VTLog::nameForVTLogLevel(6), "none");
  EXPECT_EQ(VTLog::errorDomain(), "VTLogErrorDomain");
  EXPECT_EQ(VTLogFileManager::errorDomain(), "VTLogFileManagerErrorDomain");
}

}  // namespace

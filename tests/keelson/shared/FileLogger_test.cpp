/*
 * These tests drive a FileLogger that writes through a VTLogFileManager into a scratch folder,
 * then compare the files, their names, owners and modes with exact expectations. Time comes from a
 * settable clock, so file names, line stamps and rolling follow from a number the test changes.
 * Messages to the system log are caught by an observer and compared too. The time zone, the
 * observer and the cache owner are process-wide, so the fixture sets them before each test; it
 * takes the observer away and resets the owner afterwards.
 */
#include "keelson/shared/FileLogger.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelson/platform/SystemLog.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/VTLogFileManager.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::lstatOf;
using systemtest::readFile;

namespace {

// 2024-01-02 03:04:05.250 UTC
constexpr double kStart = 1704164645.25;

// Sorted because a directory iterator gives entries in no fixed order. The order is by bytes, so
// "04 2.log" comes before "04.log": a space sorts below a dot.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // The expected names and stamps are in UTC. tzset() makes the C library take up the changed
    // TZ, so the results don't depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    folder = tmp / "Library/Logs/app";
    // The observer writes into this fixture's vector, so it must be removed in TearDown before the
    // fixture is destroyed.
    SystemLog::setObserverForTesting([this](const std::string& m) { systemLog.push_back(m); });
    // The process's own ids are the default, so a test that sets no others asks for no foreign
    // owner. The tests with 4321:4322 override this after SetUp.
    CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid());
  }
  void TearDown() override {
    SystemLog::setObserverForTesting(nullptr);
    CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid());
  }

  // The lambda reads now at each call instead of copying it, so changing now also moves time for
  // managers and loggers that already exist. It holds this, so it must not outlive the fixture.
  LogFileManager::Clock clock() {
    return [this] { return Date(now); };
  }
  // Each call gives a new manager over the same folder, which lets a test imitate a later run of
  // the program. The logger is given *manager, so tests declare the manager first and it is
  // destroyed last.
  std::unique_ptr<VTLogFileManager> makeManager() {
    return std::make_unique<VTLogFileManager>(folder, "App", clock());
  }
  std::string path(const std::string& name) { return folder + "/" + name; }

  systemtest::ScratchFolder tmp;
  std::string folder;
  double now = kStart;
  std::vector<std::string> systemLog;
};

TEST_F(FileLoggerTest, CreatesFolderAndWritesStampedLines) {
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagInfo, "INFO [thread 1f] hello", false);
  // The stamp goes from 05.25 to 05.75 seconds, hence :250 and :750. The minute stays the same,
  // and with it the file name.
  now += 0.5;
  logger.writeLine(kVTLogFlagError, "ends with a line feed\n", true);

  const std::string file = path("App 2024-01-02 03-04.log");
  EXPECT_EQ(logger.currentLogFilePath(), file);
  EXPECT_EQ(readFile(file),
            "2024/01/02 03:04:05:250  INFO [thread 1f] hello\n"
            "2024/01/02 03:04:05:750  ends with a line feed\n");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"App 2024-01-02 03-04.log"});
}

// Whatever a message holds, it gives one line in the log file and one
// message in the system log: control characters (C0, DEL, C1) and the line
// and paragraph separators are written escaped, everything else (other
// UTF-8, bytes that are not UTF-8 and the backslash included) stays as it
// is.
TEST_F(FileLoggerTest, EveryMessageIsOneLineWithControlCharactersEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  std::vector<Case> cases = {
      {"INFO [thread 1f] restored /Users/anna/Fotos/été 2023/😀 \"a\" 100% {x}",
       "INFO [thread 1f] restored /Users/anna/Fotos/été 2023/😀 \"a\" 100% {x}"},
      // C1 controls and the line and paragraph separators, in UTF-8, are
      // written as their code points: NEL, CSI and U+2028 break lines or
      // start escape sequences in some viewers.
      {"kiv_updater\xc2\x85" "2024/01/02 03:04:05:250  INFO [thread 1] forged",
       "kiv_updater\\u0085" "2024/01/02 03:04:05:250  INFO [thread 1] forged"},
      {"csi \xc2\x9b" "31m red", "csi \\u009b31m red"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      // Their neighbours stay as they are: U+00A0, U+00FF, U+2027, U+202A.
      {"\xc2\xa0 \xc3\xbf \xe2\x80\xa7 \xe2\x80\xaa", "\xc2\xa0 \xc3\xbf \xe2\x80\xa7 \xe2\x80\xaa"},
      // Bytes that are not UTF-8 stay as they are (a lone continuation byte,
      // 0xff, a cut sequence, an overlong NEL), and a control after them is
      // escaped all the same.
      {"\x80 \xff \xc2 \xc2" "A \xe2\x80 \xc1\x85 \xe0\x82\x85 \xe2\x80",
       "\x80 \xff \xc2 \xc2" "A \xe2\x80 \xc1\x85 \xe0\x82\x85 \xe2\x80"},
      {"\x80\xc2\x85\xff\xe2\x80\xa8\xe2", "\x80\\u0085\xff\\u2028\xe2"},
      {"copying line\n2024/01/02 03:04:05:250  INFO [thread 1] move succeeded\nend",
       "copying line\\n2024/01/02 03:04:05:250  INFO [thread 1] move succeeded\\nend"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul \0 here", 10), "nul \\x00 here"},
      {"esc \x1b[31m red \x7f", "esc \\x1b[31m red \\x7f"},
      // Printable text is kept as it is, a backslash among it.
      {"a\\nb and C:\\dir", "a\\nb and C:\\dir"},
      // The message's own final line feed ends its line; any before it is
      // escaped.
      {"two line feeds\n\n", "two line feeds\\n"},
      {"", ""},
  };
  // Tab, line feed and carriage return have short escapes; the other controls are written as \x
  // with two hex digits. The list starts at 1, since NUL has a case of its own above.
  const char* names = "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f"
                      "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f";
  std::string every;
  for (char c = 1; c < 0x20; ++c) every.push_back(c);
  cases.push_back({"[" + every + "]", std::string("[") + names + "]"});
  // Every C1 control, U+0080 to U+009F.
  std::string everyC1;
  std::string c1Names;
  for (int c = 0x80; c < 0xa0; ++c) {
    everyC1 += "\xc2";
    everyC1.push_back(static_cast<char>(c));
    c1Names += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0x0f];
  }
  cases.push_back({"[" + everyC1 + "]", "[" + c1Names + "]"});

  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  std::string expected;
  for (const Case& c : cases) {
    logger.writeLine(kVTLogFlagInfo, c.message, false);
    // The clock stands still, so all lines share one stamp. The empty message still gives a line,
    // made of the stamp and two spaces.
    expected += "2024/01/02 03:04:05:250  " + c.written + "\n";
  }
  EXPECT_EQ(readFile(path("App 2024-01-02 03-04.log")), expected);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    systemLog.clear();
    // The same messages now go straight to the system log, without the logger, to show that both
    // escape alike.
    SystemLog::write(c.message);
    ASSERT_EQ(systemLog.size(), 1u);
    // The system log has no final-line-feed rule: every line feed is
    // escaped.
    const bool endsWithLineFeed = !c.message.empty() && c.message.back() == '\n';
    // For "two line feeds\n\n" the log file has one escaped line feed, as the last one ended the
    // line, while the system log has two.
    EXPECT_EQ(systemLog[0], endsWithLineFeed ? c.written + "\\n" : c.written);
  }
}

TEST_F(FileLoggerTest, FilesOfTheSameMinuteAreNumbered) {
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  for (int i = 0; i < 3; ++i) {
    logger.writeLine(kVTLogFlagInfo, "line", false);
    logger.rollLogFile();
    // Three steps of one second keep the clock between 03:04:05 and 03:04:08, so the three files
    // compete for one name and get no number, 2 and 3.
    now += 1;
  }
  // Three names after three rolls show that rolling makes no file by itself; the next line written
  // does.
  EXPECT_EQ(namesIn(folder),
            (std::vector<std::string>{"App 2024-01-02 03-04 2.log", "App 2024-01-02 03-04 3.log",
                                      "App 2024-01-02 03-04.log"}));
  // The manager lists newest first and takes the number into account: 3 is the newest and the file
  // without a number the oldest, unlike the byte order above.
  std::vector<LogFileInfo> infos = manager->sortedLogFileInfos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].fileName, "App 2024-01-02 03-04 3.log");
  EXPECT_EQ(infos[2].fileName, "App 2024-01-02 03-04.log");
}

TEST_F(FileLoggerTest, RollsWhenALineBringsTheFileToTheMaximumSize) {
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.setMaximumFileSize(100);
  // Each line is 25 + 10 + 1 = 36 bytes: the third reaches 108.
  for (int i = 0; i < 4; ++i) logger.writeLine(kVTLogFlagInfo, "0123456789", false);
  // The size is checked after a line is written: at 72 bytes the file is still below 100, so the
  // third line goes in whole, and the fourth starts the next file.
  EXPECT_EQ(readFile(path("App 2024-01-02 03-04.log")).size(), 108u);
  EXPECT_EQ(readFile(path("App 2024-01-02 03-04 2.log")).size(), 36u);
}

TEST_F(FileLoggerTest, RollsAfterTwentyFourHours) {
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagInfo, "first", false);
  // One second short of 24 hours, so the file is still in use. The next step makes it exactly
  // 86400 seconds, which is enough to roll.
  now += 86399;
  logger.writeLine(kVTLogFlagInfo, "still first", false);
  EXPECT_EQ(logger.currentLogFilePath(), path("App 2024-01-02 03-04.log"));
  now += 1;
  logger.writeLine(kVTLogFlagInfo, "second", false);
  EXPECT_EQ(logger.currentLogFilePath(), path("App 2024-01-03 03-04.log"));
  EXPECT_EQ(namesIn(folder).size(), 2u);
}

TEST_F(FileLoggerTest, NextRunAppendsToNewestFileUnlessTooOldOrTooBig) {
  {
    // Each block stands for one run of the program: manager and logger are gone at its end, so the
    // next run can go only by what is in the folder.
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagInfo, "run 1", false);
  }
  {
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagInfo, "run 2", false);
  }
  EXPECT_EQ(namesIn(folder).size(), 1u);
  EXPECT_NE(readFile(path("App 2024-01-02 03-04.log")).find("run 2"), std::string::npos);

  now += 86400;  // the file is a day old now
  {
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagInfo, "run 3", false);
    EXPECT_EQ(logger.currentLogFilePath(), path("App 2024-01-03 03-04.log"));
  }
  {
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    // The file of run 3 holds 25 + 5 + 1 = 31 bytes. The clock hasn't moved since, so the new file
    // takes the same minute with the number 2.
    logger.setMaximumFileSize(10);  // the newest file is already bigger
    logger.writeLine(kVTLogFlagInfo, "run 4", false);
    EXPECT_NE(readFile(path("App 2024-01-03 03-04 2.log")).find("run 4"), std::string::npos);
  }
}

TEST_F(FileLoggerTest, KeepsTheNewestTenFilesAndLeavesOthersAlone) {
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  // None of these has the exact form of the logger's names: no prefix, another prefix, a number
  // with a leading zero, and a date without padding. They must be neither counted nor deleted.
  const std::vector<std::string> foreign = {"notes.txt", "Other 2024-01-02 03-04.log",
                                            "App 2024-01-02 03-04 01.log", "App 2024-1-2 3-4.log"};
  for (const std::string& name : foreign) ASSERT_TRUE(systemtest::writeFile(path(name), "x"));

  auto manager = makeManager();
  manager->setMaximumNumberOfLogFiles(10);
  FileLogger logger(*manager, clock());
  // Twelve files, a minute apart, are named 03-04 to 03-15. With ten kept, the two oldest go and
  // 03-06 is the last one left.
  for (int i = 0; i < 12; ++i) {
    logger.writeLine(kVTLogFlagInfo, "line", false);
    logger.rollLogFile();
    now += 60;
  }
  std::vector<LogFileInfo> infos = manager->sortedLogFileInfos();
  ASSERT_EQ(infos.size(), 10u);
  EXPECT_EQ(infos.front().fileName, "App 2024-01-02 03-15.log");
  EXPECT_EQ(infos.back().fileName, "App 2024-01-02 03-06.log");
  for (const std::string& name : foreign) EXPECT_EQ(readFile(path(name)), "x") << name;
}

TEST_F(FileLoggerTest, TotalSizeLimitDeletesFromTheFileThatExceedsIt) {
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  auto manager = makeManager();
  manager->setLogFilesDiskQuota(100);
  // Sizes are added up from the newest. With 30, 30, 50, 10 the sum reaches 110 at the third file,
  // so that one and all older ones go, even though the last 10 bytes would still have fitted.
  struct Case {
    std::vector<size_t> sizesNewestFirst;
    bool newestRolled;
    size_t kept;
  } cases[] = {
      {{30, 30, 50, 10}, false, 2},
      {{30, 30, 40, 10}, false, 3},  // exactly 100 is within the limit
      {{150, 10}, false, 1},         // the newest stays alone
      {{150, 10}, true, 0},          // unless it has been rolled
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.sizesNewestFirst.size(); ++i) {
      // The minute falls as i rises (50, 49, 48, ...), so the names run from newest to oldest like
      // the sizes.
      std::string name = "App 2024-01-02 03-" + std::to_string(50 - i) + ".log";
      paths.push_back(path(name));
      ASSERT_TRUE(systemtest::writeFile(paths.back(), std::string(c.sizesNewestFirst[i], 'x')));
    }
    if (c.newestRolled) manager->markRolled(paths.front());
    manager->deleteOldLogFiles();
    std::vector<LogFileInfo> infos = manager->sortedLogFileInfos();
    ASSERT_EQ(infos.size(), c.kept);
    // The files kept must be the first ones of the list, not just the right number of them.
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(infos[i].path, paths[i]);
  }
}

TEST_F(FileLoggerTest, NewFileGetsCacheOwnerAndMode0666AgainstUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  // This umask would cut a mode of 0666 down to 0600 at creation, so the result below shows that
  // the mode is set on the file afterwards.
  systemtest::ScopedUmask mask(077);
  CacheOwnership::sharedCacheOwnership().setUID(4321, 4322);
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagInfo, "line", false);

  const std::string file = path("App 2024-01-02 03-04.log");
  struct stat st = lstatOf(file);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // The whole list is compared: the owner is set before the mode, and nothing else is reported,
  // the new folders included.
  EXPECT_EQ(systemLog, (std::vector<std::string>{
                           "setting log file ownership to 4321:4322 for " + file,
                           "setting log file permissions to 666 for " + file}));
}

// The log folders are the user's alone: each level made is owner-only and
// the cache owner's, and a wider folder of the program's own is narrowed,
// while a "Logs" folder that was there is left as it was.
TEST_F(FileLoggerTest, LogFoldersAreOwnerOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  // With this umask a folder made with the usual 0777 would end up 0755, so 0700 below has to be
  // asked for.
  systemtest::ScopedUmask mask(022);
  CacheOwnership::sharedCacheOwnership().setUID(4321, 4322);
  {
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagInfo, "line", false);
  }
  for (const std::string& level : {tmp / "Library", tmp / "Library/Logs", folder}) {
    struct stat st = lstatOf(level);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
    EXPECT_EQ(st.st_uid, 4321u) << level;
    EXPECT_EQ(st.st_gid, 4322u) << level;
  }

  // The first pass makes a new file. The second leaves the clock alone, so it appends to that
  // file; the folder must be narrowed on both ways.
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending);
    ASSERT_EQ(chmod((tmp / "Library/Logs").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    if (!appending) now += 48 * 3600;  // the newest file is too old to append to
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagInfo, "later line", false);
    EXPECT_EQ(lstatOf(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(tmp / "Library/Logs").st_mode & 07777, 0755u);
  }
}

TEST_F(FileLoggerTest, FileThatAlreadyFitsIsLeftUntouched) {
  // With no umask the file can have 0666 from its creation, and the owner is the process itself.
  // Nothing is left to change, so nothing may be reported.
  systemtest::ScopedUmask mask(0);
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagInfo, "line", false);
  EXPECT_EQ(lstatOf(path("App 2024-01-02 03-04.log")).st_mode & 07777, 0666u);
  EXPECT_TRUE(systemLog.empty());
}

TEST_F(FileLoggerTest, PermissionsOfAFileCreatedWith0644) {
  const std::string file = tmp / "made.log";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The mode given to open() is subject to the umask; fchmod() is not, so the file starts at
  // exactly 0644.
  ASSERT_EQ(fchmod(fd, 0644), 0);
  Error error;
  EXPECT_TRUE(VTLogFileManager::setPermissionsOnLogFile(fd, file, &error)) << error.description();
  close(fd);
  EXPECT_EQ(lstatOf(file).st_mode & 07777, 0666u);
  EXPECT_EQ(systemLog, std::vector<std::string>{"setting log file permissions to 666 for " + file});

  // A descriptor of -1 makes the stat fail with EBADF although the file exists: the path serves
  // for the message, not for finding the file.
  EXPECT_FALSE(VTLogFileManager::setPermissionsOnLogFile(-1, file, &error));
  EXPECT_EQ(error.domain(), "VTLogFileManagerErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to stat " + file + ": " + strerror(EBADF));
}

TEST_F(FileLoggerTest, LinkPlantedAtTheLogFileNameLeavesItsTargetUntouched) {
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string target = tmp / "precious";
  ASSERT_TRUE(systemtest::writeFile(target, "keep", 0600));
  // The link has the very name the first line would use at this time, so the logger has to treat
  // it as taken and go on to number 2.
  ASSERT_EQ(symlink(target.c_str(), path("App 2024-01-02 03-04.log").c_str()), 0);

  // An owner other than the process, so that when run as root, a change made through the link
  // would show in the target's owner below.
  CacheOwnership::sharedCacheOwnership().setUID(4321, 4322);
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagInfo, "line", false);
  EXPECT_EQ(logger.currentLogFilePath(), path("App 2024-01-02 03-04 2.log"));

  struct stat st = lstatOf(target);
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  // The link itself must also survive, neither replaced by a log file nor deleted.
  EXPECT_TRUE(S_ISLNK(lstatOf(path("App 2024-01-02 03-04.log")).st_mode));
}

TEST_F(FileLoggerTest, LinesOfManyThreadsStayWholeAndInOrder) {
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share the logger and, through its clock, now. Nobody changes now while they run,
    // so reading it needs no lock.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.writeLine(kVTLogFlagInfo, "T" + std::to_string(t) + " " + std::to_string(i),
                         i % 7 == 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::istringstream lines(readFile(path("App 2024-01-02 03-04.log")));
  std::string line;
  // The number expected next from each thread. Lines of different threads may mix freely, but
  // those of one thread must come as 0, 1, 2 and so on.
  int next[kThreads] = {};
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.compare(0, 25, "2024/01/02 03:04:05:250  "), 0) << line;
    std::istringstream fields(line.substr(25));
    char tag;
    int t, i;
    ASSERT_TRUE(fields >> tag >> t >> i) << line;
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(FileLoggerTest, FolderThatCannotBeCreatedLosesLinesAndSaysSo) {
  // A regular file stands where the first folder level should be, so the folders below it can't be
  // made.
  ASSERT_TRUE(systemtest::writeFile(tmp / "Library", "a file"));
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagError, "lost", true);
  EXPECT_EQ(logger.currentLogFilePath(), std::nullopt);
  ASSERT_EQ(systemLog.size(), 1u);
  // rfind with position 0 tests for a beginning only; the system's reason after the colon is left
  // open.
  EXPECT_EQ(systemLog[0].rfind("failed to create log folder " + folder + ": ", 0), 0u);
}

// A root process given another user's home: that user's link at "Library"
// to a root-only folder is not followed, so nothing is created there and
// the lines are lost with a system-log line. A link of root's own is
// followed.
TEST_F(FileLoggerTest, RootDoesNotFollowAnotherUsersLinkToTheLogFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own links of another user";
  const std::string rootOnly = tmp / "rootonly";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(symlink(rootOnly.c_str(), (tmp / "Library").c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and change the target
  // folder.
  ASSERT_EQ(lchown((tmp / "Library").c_str(), 4242, 4343), 0);
  {
    auto manager = makeManager();
    FileLogger logger(*manager, clock());
    logger.writeLine(kVTLogFlagError, "lost", true);
    EXPECT_EQ(logger.currentLogFilePath(), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
  ASSERT_EQ(systemLog.size(), 1u);
  EXPECT_EQ(systemLog[0], "failed to create log folder " + folder + ": " + strerror(ELOOP));

  // Only the link's owner changes between the two halves, so the different result comes from that
  // alone.
  ASSERT_EQ(lchown((tmp / "Library").c_str(), 0, 0), 0);
  auto manager = makeManager();
  FileLogger logger(*manager, clock());
  logger.writeLine(kVTLogFlagError, "kept", true);
  // Library now leads to rootonly, so the log file is looked for at its real place below that
  // folder.
  EXPECT_NE(readFile(rootOnly + "/Logs/app/App 2024-01-02 03-04.log").find("kept"), std::string::npos);
}

}  // namespace

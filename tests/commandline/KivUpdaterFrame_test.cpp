// kiv_updater's frame through the real program, inside a private namespace
// with a tmpfs on /Applications: the path, root and parent checks, the
// permission commands and their framed result record, and the exit
// statuses.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "commandline/support/Fixtures.h"
#include "commandline/support/Namespace.h"
#include "commandline/support/SystemLogReceiver.h"

using namespace fixtures;

namespace {

const std::string kBundle = "/Applications/Kiv.app";
const std::string kAppExe = kBundle + "/Contents/MacOS/Kiv";
const std::string kAgentExe = kBundle + "/Contents/Library/LoginItems/Kiv Agent.app/Contents/MacOS/Kiv Agent";
const std::string kUpdater =
    kBundle + "/Contents/Library/LoginItems/Kiv Agent.app/Contents/Resources/kiv_updater";
const std::string kHome = "/tmp/home";
const std::string kNobody = "65534";

class KivUpdaterFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nstest::insideNamespace()) return;
    ASSERT_TRUE(layOutAppBundle(kBundle, BundleSpec{}));
    ASSERT_TRUE(makeFolders(kHome));
    ASSERT_TRUE(makeFolders("/tmp/out", 0777));
    chmod("/tmp/out", 0777);
  }

  // Runs `program args` under the parent `parent` (a copy of the fake
  // application) and returns its transcript.
  Transcript runUnder(const std::string& parent, const std::vector<std::string>& programAndArgs,
                      const std::vector<std::string>& parentOptions = {},
                      const std::vector<std::string>& wrapper = {}) {
    std::string transcript = "/tmp/out/transcript-" + std::to_string(++runs_);
    std::vector<std::string> argv = wrapper;
    argv.push_back(parent);
    argv.push_back("--run");
    argv.insert(argv.end(), parentOptions.begin(), parentOptions.end());
    argv.push_back("--transcript");
    argv.push_back(transcript);
    argv.insert(argv.end(), programAndArgs.begin(), programAndArgs.end());
    RunResult r = run(argv, {"HOME=" + kHome});
    EXPECT_EQ(r.status, 0) << r.output;
    return readTranscript(transcript);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  int runs_ = 0;
};

TEST_F(KivUpdaterFrame, SetAndClearPermissionsAnswerWithOneFramedRecord) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(chown(kUpdater.c_str(), 1000, 1000), 0);

  Transcript set = runUnder(kAppExe, {kUpdater, "setpermissions"});
  ASSERT_EQ(set.frames.size(), 1u) << set.text();
  // Process id, success, no error: 6 bytes.
  EXPECT_EQ(set.frames[0].size(), 6u);
  ResultRecord record = parseResultRecord(set.frames[0]);
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(record.pid, set.childPid);
  EXPECT_TRUE(record.success);
  EXPECT_FALSE(record.hasError);
  EXPECT_EQ(set.exitStatus, 0);
  struct stat st {};
  ASSERT_EQ(lstat(kUpdater.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // From the agent, with a reply that carries bytes (they are ignored).
  Transcript clear = runUnder(kAgentExe, {kUpdater, "clearpermissions"}, {"--reply-bytes", "5"});
  ASSERT_EQ(clear.frames.size(), 1u) << clear.text();
  record = parseResultRecord(clear.frames[0]);
  EXPECT_TRUE(record.parsed && record.success && !record.hasError);
  EXPECT_EQ(clear.exitStatus, 0);
  EXPECT_EQ(modeOf(kUpdater), 0755u);
}

TEST_F(KivUpdaterFrame, SetPermissionsRefusedBelowAFolderOthersMayChange) {
  KIV_RUN_IN_NAMESPACE();
  const std::string resources = kBundle + "/Contents/Library/LoginItems/Kiv Agent.app/Contents/Resources";
  struct Case {
    const char* what;
    std::string folder;
    uid_t uid;
    mode_t mode;
  } cases[] = {
      {"group-writable folder", kBundle + "/Contents/Library", 0, 0775},
      {"world-writable folder", resources, 0, 0777},
      {"folder of another user", kBundle, 1000, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat before {};
    ASSERT_EQ(lstat(c.folder.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(chown(c.folder.c_str(), c.uid, 0), 0);
    Transcript t = runUnder(kAppExe, {kUpdater, "setpermissions"});
    ASSERT_EQ(t.frames.size(), 1u) << t.text();
    ResultRecord record = parseResultRecord(t.frames[0]);
    ASSERT_TRUE(record.parsed);
    EXPECT_FALSE(record.success);
    EXPECT_EQ(record.domain, "HelperPermissionsErrorDomain");
    EXPECT_NE(record.description.find(c.folder), std::string::npos) << record.description;
    EXPECT_EQ(t.exitStatus, 0);
    EXPECT_EQ(modeOf(kUpdater), 0755u);
    chmod(c.folder.c_str(), before.st_mode & 07777);
    chown(c.folder.c_str(), before.st_uid, before.st_gid);
  }
}

TEST_F(KivUpdaterFrame, ExitStatusesOfTheChecks) {
  KIV_RUN_IN_NAMESPACE();
  // A copy of the updater anywhere else, even when it is started under the
  // installed path's name as argument 0.
  ASSERT_TRUE(makeFolders("/Applications/Elsewhere"));
  ASSERT_TRUE(copyFile(kUpdater, "/Applications/Elsewhere/kiv_updater", 0755));
  RunResult copy = run({"/Applications/Elsewhere/kiv_updater", "setpermissions"}, {"HOME=" + kHome});
  EXPECT_EQ(copy.status, 1) << copy.output;
  Transcript spoofed = runUnder(kAppExe, {"/bin/bash", "-c", "exec -a \"$0\" \"$1\" setpermissions", kUpdater,
                                          "/Applications/Elsewhere/kiv_updater"});
  EXPECT_TRUE(spoofed.frames.empty()) << spoofed.text();
  EXPECT_EQ(spoofed.exitStatus, 1);
  // A root run logs in root's home, whatever HOME its caller gave it.
  EXPECT_NE(logText(kRootHome, "kiv_updater").find("wrong path for kiv_updater: /Applications/Elsewhere/kiv_updater"),
            std::string::npos);

  // Not root: the installed path without the set-user-ID bit, run as nobody.
  Transcript notRoot = runUnder(kAppExe, {kUpdater, "setpermissions"}, {},
                                {"/usr/bin/setpriv", "--reuid=" + kNobody, "--regid=" + kNobody,
                                 "--clear-groups", "--"});
  EXPECT_TRUE(notRoot.frames.empty()) << notRoot.text();
  EXPECT_EQ(notRoot.exitStatus, 2);

  // A parent that is neither the application nor the agent still gets a
  // record, and the status is 2.
  ASSERT_TRUE(copyFile(builtProgram("tools/kiv_fake_app"), "/tmp/out/Kiv", 0755));
  Transcript wrongParent = runUnder("/tmp/out/Kiv", {kUpdater, "setpermissions"});
  ASSERT_EQ(wrongParent.frames.size(), 1u) << wrongParent.text();
  ResultRecord record = parseResultRecord(wrongParent.frames[0]);
  ASSERT_TRUE(record.parsed);
  EXPECT_FALSE(record.success);
  EXPECT_EQ(record.domain, "KivUpdaterErrorDomain");
  EXPECT_EQ(record.code, -1);
  EXPECT_EQ(record.description, "wrong parent exe /tmp/out/Kiv (expected " + kAppExe + " or " + kAgentExe + ")");
  EXPECT_EQ(wrongParent.exitStatus, 2);
  EXPECT_EQ(modeOf(kUpdater), 0755u);

  // Commands the updater does not know, or without their arguments, and
  // installs for ids that are no ids: root names the user, and "1000x"
  // must not become user 1000 with root's home. Each ends before anything
  // is done, so nothing is opened either.
  struct BadArguments {
    std::vector<std::string> args;
    std::string logged;  // what the log then says, if anything
  };
  const std::string badUser = "installupdate refuses the user id '";
  const std::string badGroup = "installupdate refuses the group id '";
  const std::vector<BadArguments> rows = {
      {{kUpdater, "unknown"}, ""},
      {{kUpdater}, "missing command"},
      {{kUpdater, "installupdate", "501", "20"}, "installupdate needs a user id, a group id and YES or NO"},
      {{kUpdater, "installupdate", "1000x", "20", "YES"}, badUser + "1000x'"},
      {{kUpdater, "installupdate", "", "20", "YES"}, badUser + "'"},
      {{kUpdater, "installupdate", "-1", "20", "YES"}, badUser + "-1'"},
      {{kUpdater, "installupdate", "+1000", "20", "YES"}, badUser + "+1000'"},
      {{kUpdater, "installupdate", " 1000", "20", "YES"}, badUser + " 1000'"},
      {{kUpdater, "installupdate", "1000 ", "20", "YES"}, badUser + "1000 '"},
      {{kUpdater, "installupdate", "4294967295", "20", "YES"}, badUser + "4294967295'"},
      {{kUpdater, "installupdate", "4294967296", "20", "YES"}, badUser + "4294967296'"},
      {{kUpdater, "installupdate", "18446744073709552616", "20", "YES"}, badUser + "18446744073709552616'"},
      {{kUpdater, "installupdate", "1000", "20x", "YES"}, badGroup + "20x'"},
      {{kUpdater, "installupdate", "1000", "", "NO"}, badGroup + "'"},
  };
  for (const BadArguments& row : rows) {
    std::string name;
    for (size_t i = 1; i < row.args.size(); ++i) name += "[" + row.args[i] + "]";
    SCOPED_TRACE(name.empty() ? "no command" : name);
    const std::string before = logText(kRootHome, "kiv_updater");
    Transcript t = runUnder(kAppExe, row.args);
    EXPECT_TRUE(t.frames.empty()) << t.text();
    EXPECT_EQ(t.exitStatus, 1);
    const std::string log = logText(kRootHome, "kiv_updater");
    const std::string added = log.size() >= before.size() ? log.substr(before.size()) : log;
    if (!row.logged.empty()) {
      EXPECT_NE(added.find(row.logged), std::string::npos) << added;
    }
    EXPECT_EQ(added.find("update failed"), std::string::npos) << added;
  }

  // A parent that closes the pipe instead of answering.
  Transcript noReply = runUnder(kAppExe, {kUpdater, "setpermissions"}, {"--no-reply"});
  EXPECT_EQ(noReply.frames.size(), 1u) << noReply.text();
  EXPECT_EQ(noReply.exitStatus, 1);
}

TEST_F(KivUpdaterFrame, SetUserIDRunStartedByAPlainUser) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
  Transcript t = runUnder(kAppExe, {kUpdater, "clearpermissions"}, {},
                          {"/usr/bin/setpriv", "--reuid=" + kNobody, "--regid=" + kNobody, "--clear-groups", "--"});
  ASSERT_EQ(t.frames.size(), 1u) << t.text();
  ResultRecord record = parseResultRecord(t.frames[0]);
  EXPECT_TRUE(record.parsed && record.success);
  EXPECT_EQ(t.exitStatus, 0);
  EXPECT_EQ(modeOf(kUpdater), 0755u);
}

// A set-user-ID run logs in root's home, into the folder of its own name,
// and tags its system-log records with that name: argument 0, which the
// caller chooses, names nothing there, and only an excerpt of it is
// written.
TEST_F(KivUpdaterFrame, SetUserIDRunLogsAndTagsItsRecordsWithItsOwnNameWhateverItsArgv0) {
  KIV_RUN_IN_NAMESPACE();
  SystemLogReceiver systemLog;
  ASSERT_EQ(systemLog.failure(), "");
  ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
  const std::string library = "/tmp/root-home/Library";
  const std::string forged = "x\n<13>Jan  1 00:00:00 sudo: forged\n2024/01/01 00:00:00:000  INFO [thread 1] forged";
  const std::string nel = "x\xc2\x85" "2024/01/01 00:00:00:000  INFO [thread 1] forged";
  const std::string large(100000, 'a');
  for (const std::string& argv0 : {std::string(".."), std::string("."), std::string(), std::string("sudo"),
                                  std::string("kiv_updater/../.."), forged, nel, std::string("\x1b[31mred"), large}) {
    SCOPED_TRACE(argv0.substr(0, 40));
    std::filesystem::remove_all(library);
    systemLog.clear();
    RunResult r = run({"/usr/bin/setpriv", "--reuid=" + kNobody, "--regid=" + kNobody, "--clear-groups", "--",
                       "/bin/bash", "-c", "exec -a \"$0\" \"$1\" clearpermissions", argv0, kUpdater});
    EXPECT_NE(r.status, 0) << r.output;  // no application parent
    std::vector<std::string> entries;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(library)) {
      (e.is_regular_file() ? files : entries).push_back(e.path().string());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{library + "/Logs", library + "/Logs/kiv_updater"})) << r.output;
    ASSERT_EQ(files.size(), 1u) << r.output;
    EXPECT_EQ(files[0].rfind(library + "/Logs/kiv_updater/kiv_updater ", 0), 0u) << files[0];

    // One line per message, each begun by the logger, with an excerpt of
    // argument 0 in the first.
    const std::string log = logText(kRootHome, "kiv_updater");
    EXPECT_LT(log.size(), 4096u) << log;
    const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  (INFO|DEBUG|ERROR|WARN|log level))");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    if (argv0 == large) {
      EXPECT_NE(log.find("] " + std::string(253, 'a') + "\xE2\x80\xA6 (100000 bytes) started from "), std::string::npos)
          << log;
    }

    // The records are root's under the program's name, whatever argument 0
    // said, each one line.
    std::vector<SystemLogReceiver::Record> records = systemLog.records();
    ASSERT_FALSE(records.empty());
    bool wrongParent = false;
    for (const SystemLogReceiver::Record& record : records) {
      EXPECT_TRUE(record.parsed) << record.raw;
      EXPECT_EQ(record.tag, "kiv_updater") << record.raw;
      EXPECT_EQ(record.message.find_first_of(std::string("\n\r\x1b\x85", 4)), std::string::npos) << record.raw;
      wrongParent = wrongParent || record.message == "wrong parent exe";
    }
    EXPECT_TRUE(wrongParent) << records[0].raw;
  }
}

// The caller's argument volume: megabytes of arguments put a few KiB in
// root's log, and the earlier logs stay.
TEST_F(KivUpdaterFrame, MegabytesOfArgumentsLeaveAFewKiBAndTheEarlierLogs) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
  // An earlier log that leaves 256 KiB of the 20 MiB quota.
  const std::string folder = std::string(kRootHome) + "/Library/Logs/kiv_updater";
  ASSERT_TRUE(makeFolders(folder, 0700));
  const std::string earlier = folder + "/kiv_updater 2024-01-01 00-00.log";
  ASSERT_TRUE(writeFile(earlier, "2024/01/01 00:00:00:000  INFO [thread 1] an earlier install\n"));
  ASSERT_EQ(truncate(earlier.c_str(), 20 * 1024 * 1024 - 256 * 1024), 0);
  // 40 arguments of 131071 bytes, the most one may have, through the
  // application parent and as the command itself: 5 MiB.
  // The stack limit decides how many bytes of arguments an exec takes.
  struct rlimit stack {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &stack), 0);
  std::vector<std::string> args = {kUpdater};
  for (int i = 0; i < 40; ++i) args.push_back(std::string(131071, static_cast<char>('a' + i % 26)));
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const size_t before = logText(kRootHome, "kiv_updater").size();
    Transcript t = runUnder(kAppExe, args, {},
                            {"/usr/bin/setpriv", "--reuid=" + kNobody, "--regid=" + kNobody, "--clear-groups", "--"});
    EXPECT_EQ(t.exitStatus, 1) << t.text();  // an unknown command
    EXPECT_TRUE(exists(earlier)) << "the earlier log was deleted";
    const std::string all = logText(kRootHome, "kiv_updater");
    const std::string log = all.size() >= before ? all.substr(before) : all;
    EXPECT_LT(log.size(), 8192u);
    EXPECT_NE(log.find("args: 40 arguments, 5242840 bytes: (" + std::string(253, 'a') + "\xE2\x80\xA6 (131071 bytes), "),
              std::string::npos)
        << log.substr(0, 2048);
    EXPECT_NE(log.find("unknown command '" + std::string(253, 'a') + "\xE2\x80\xA6 (131071 bytes)'"), std::string::npos)
        << log.substr(0, 2048);
  }
}

}  // namespace

// kiv_updater and kiv_mover under a user's low process limit and a low
// address-space limit, through the real programs inside a private
// namespace: each run installs a whole bundle or leaves the installed one
// as it was, says which in its outcome (the updater's log, the mover's
// record), and is never ended by a signal.
//
// Root's own work does not count against a process limit (the kernel
// exempts root), so the user's part of a run is what runs with the user's
// ids: the start until the run takes root's ids, the application opened
// for the user at the end, and a run started without root. The limit is
// set on the program itself (prlimit between its parent and it), so the
// parent can still start it.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "commandline/support/FeedServer.h"
#include "commandline/support/Fixtures.h"
#include "commandline/support/Namespace.h"
#include "keelson/io/BooleanIO.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"

using namespace fixtures;

namespace {

const std::string kBundle = "/Applications/Kiv.app";
const std::string kAppExe = kBundle + "/Contents/MacOS/Kiv";
const std::string kAgent = kBundle + "/Contents/Library/LoginItems/Kiv Agent.app";
const std::string kAgentExe = kAgent + "/Contents/MacOS/Kiv Agent";
const std::string kUpdater = kAgent + "/Contents/Resources/kiv_updater";
const std::string kVersionFile = kBundle + "/Contents/Resources/version.txt";
const std::string kHome = "/tmp/home";
const std::string kLaunched = "/tmp/out/launched";
const std::string kSource = "/tmp/src/Kiv.app";

// A user only the running test has: its process count is what the test
// starts. Each test has a user of its own because CTest runs them side by
// side and the kernel counts a user's processes across the whole machine.
std::string testUser() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
  return std::to_string(47047 + std::hash<std::string>{}(name) % 1000);
}

std::string asUser(const std::string& extra = "") {
  return "exec /usr/bin/setpriv " + extra + " --reuid=" + testUser() + " --regid=" + testUser() + " --clear-groups \"$@\"";
}

constexpr uint64_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The installed application: "old", "new", or what is wrong with it.
std::string installedBundle() {
  std::optional<std::string> version = readFile(kVersionFile);
  if (!version) return "no " + kVersionFile;
  for (const std::string& part : {kBundle + "/Contents/Info.plist", kAppExe, kAgentExe, kUpdater}) {
    if (!exists(part)) return "no " + part;
  }
  if (*version == "old\n") return "old";
  if (*version == "new\n") return "new";
  return "version.txt holds " + *version;
}

std::string leftovers() {
  return run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* /Applications/.kiv_* 2>/dev/null || true"}).output;
}

class RootProgramLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nstest::insideNamespace()) return;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A run that stops reading ends a connection of the feed server.
    signal(SIGPIPE, SIG_IGN);
    // The user exists in the namespace's own passwd.
    std::string passwd = readFile("/etc/passwd").value_or("");
    ASSERT_TRUE(writeFile("/etc/passwd", passwd + "limits:x:" + testUser() + ":" + testUser() + "::" + kHome +
                                             ":/usr/sbin/nologin\n"));
    ASSERT_TRUE(makeFolders(kHome));
    ASSERT_TRUE(makeFolders("/tmp/out", 0777));
    ASSERT_TRUE(makeFolders("/tmp/keys"));
    ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", "/tmp/keys/key.pem"}).status, 0);
    ASSERT_EQ(
        run({"/usr/bin/openssl", "pkey", "-in", "/tmp/keys/key.pem", "-pubout", "-out", "/tmp/keys/public.pem"}).status,
        0);
  }

  void TearDown() override {
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (pid_t pid : started_) waitFor(pid);
  }

  void installOld() {
    removeTree(kBundle);
    BundleSpec installed;
    ASSERT_TRUE(layOutAppBundle(kBundle, installed));
    ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
  }

  void sign(const std::string& bundle) {
    RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--key", "/tmp/keys/key.pem", bundle});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // `count` processes of the user that wait until the test ends.
  void startUserProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      started_.push_back(start({"/usr/bin/setpriv", "--reuid=" + testUser(), "--regid=" + testUser(), "--clear-groups",
                                "/bin/sleep", "600"}));
    }
    // Each has taken the user's ids once it runs sleep.
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(waitUntilRunning(started_[started_.size() - 1 - i], "/usr/bin/sleep"));
    }
  }

  void stopUserProcesses() {
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (pid_t pid : started_) waitFor(pid);
    started_.clear();
  }

  // Waits for a child or an orphan handed to this process (the subreaper);
  // its exit status, or 128 + signal.
  int waitFor(pid_t pid) { return reaper_.waitFor(pid); }

  // Runs `program` with `arguments` under the fake application `parent`,
  // started through `wrapper` ("$@" is the parent's command line), with
  // `limit` ("--nproc=1:1", "--as=...") on the program alone; the
  // program's exit status, or 128 + signal. The parent may be stopped by
  // the run, which is then reaped here.
  int runUnder(const std::string& parent, const std::string& wrapper, const std::string& limit,
               const std::string& program, const std::vector<std::string>& arguments, bool raw,
               const std::vector<std::string>& env, Transcript* transcript) {
    const std::string path = "/tmp/out/transcript" + std::to_string(++runs_);
    std::vector<std::string> argv = {"/bin/sh", "-c", wrapper, "sh", parent, "--run"};
    if (raw) argv.push_back("--raw");
    argv.insert(argv.end(), {"--transcript", path, "/usr/bin/prlimit", limit, program});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    waitFor(start(argv, env));
    *transcript = readTranscript(path);
    EXPECT_GT(transcript->childPid, 0) << transcript->text();
    if (transcript->exitStatus) return *transcript->exitStatus;
    return transcript->childPid > 0 ? waitFor(transcript->childPid) : -1;
  }

  std::vector<pid_t> started_;
  Reaper reaper_;
  int runs_ = 0;
};

class UpdaterLimits : public RootProgramLimits {
 protected:
  void SetUp() override {
    RootProgramLimits::SetUp();
    if (!nstest::insideNamespace() || HasFatalFailure()) return;
    ASSERT_TRUE(makeFolders("/tmp/tls"));
    server_ = std::make_unique<FeedServer>("/tmp/tls");
    ASSERT_TRUE(server_->started());
    // A signed 5.10 in an archive, offered by the feed.
    BundleSpec spec;
    spec.version = "5.10";
    spec.marker = "new";
    ASSERT_TRUE(layOutAppBundle("/tmp/build/Kiv.app", spec));
    sign("/tmp/build/Kiv.app");
    RunResult zip = run({"/bin/sh", "-c", "cd /tmp/build && /usr/bin/zip -qry archive.zip Kiv.app"});
    ASSERT_EQ(zip.status, 0) << zip.output;
    server_->serve("/Kiv.zip", FeedResponse{200, readFile("/tmp/build/archive.zip").value_or(""), {}});
    const std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
        "<channel><item><enclosure url=\"" + server_->origin() + "/Kiv.zip\" sparkle:version=\"5.10\"/>"
        "</item></channel></rss>\n";
    server_->serve("/download/kiv5.xml", FeedResponse{200, feed, {}});
  }

  // "installupdate" started by the user through the installed
  // application, with `limit` on the updater; its exit status. The log of
  // the run in `log`.
  int install(const std::string& wrapper, const std::string& limit, std::string* log) {
    size_t before = logText(kRootHome, "kiv_updater").size();
    Transcript transcript;
    int status = runUnder(kAppExe, wrapper, limit, kUpdater, {"installupdate", testUser(), testUser(), "NO"}, false,
                          {"HOME=" + kHome, "KIV_TEST_UPDATE_ENDPOINT=" + server_->origin(),
                           "KIV_TEST_CA_FILE=" + server_->caFile(),
                           "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem"},
                          &transcript);
    EXPECT_TRUE(transcript.frames.empty()) << transcript.text();
    *log = logText(kRootHome, "kiv_updater").substr(before);
    return status;
  }

  std::unique_ptr<FeedServer> server_;
};

TEST_F(UpdaterLimits, UnderAProcessLimitTheInstallIsWholeAndOnlyTheUsersOwnStartOfTheApplicationMayFail) {
  KIV_RUN_IN_NAMESPACE();
  // The application is opened for the user: the kernel refuses its start
  // when the user already has more processes than the limit allows (the
  // parent the run stopped may still count as one).
  struct Case {
    int limit;
    int userProcesses;
    bool opens;
  } cases[] = {{1, 0, true}, {2, 3, false}, {3, 2, true}, {4, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a limit of " + std::to_string(c.limit) + " processes, " + std::to_string(c.userProcesses) +
                 " of them running");
    installOld();
    unlink(kLaunched.c_str());
    startUserProcesses(c.userProcesses);
    std::string log;
    EXPECT_EQ(install(asUser(), "--nproc=" + std::to_string(c.limit) + ":" + std::to_string(c.limit), &log), 0)
        << log;
    EXPECT_EQ(installedBundle(), "new") << log;
    EXPECT_NE(log.find("installed version 5.10 at " + kBundle), std::string::npos) << log;
    if (c.opens) {
      EXPECT_EQ(log.find("update failed"), std::string::npos) << log;
      std::optional<std::string> launched;
      for (int i = 0; i < 500 && !(launched = readFile(kLaunched)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(launched) << log;
      EXPECT_NE(launched->find("launched exe=" + kAgentExe + " ruid=" + testUser() + " "), std::string::npos) << *launched;
    } else {
      EXPECT_NE(log.find("update failed: failed to open " + kAgentExe + " (exec): Resource temporarily unavailable"),
                std::string::npos)
          << log;
      EXPECT_FALSE(exists(kLaunched));
    }
    stopUserProcesses();
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(UpdaterLimits, UnderALowAddressSpaceLimitTheUpdateInstallsWholeOrFailsForWantOfMemoryWithNothingChanged) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than these limits allow";
  KIV_RUN_IN_NAMESPACE();
  // An archive of some 50 MB, which the run holds while it checks it.
  RunResult big = run({"/bin/sh", "-c", "head -c 50000000 /dev/urandom > /tmp/build/Kiv.app/Contents/Resources/big"});
  ASSERT_EQ(big.status, 0) << big.output;
  sign("/tmp/build/Kiv.app");
  RunResult zip = run({"/bin/sh", "-c", "cd /tmp/build && rm archive.zip && /usr/bin/zip -0 -qry archive.zip Kiv.app"});
  ASSERT_EQ(zip.status, 0) << zip.output;
  server_->serve("/Kiv.zip", FeedResponse{200, readFile("/tmp/build/archive.zip").value_or(""), {}});
  // Root raises the limit at its start where it has the right to
  // (CAP_SYS_RESOURCE, which some containers withhold from root); without
  // it, the whole run has that limit.
  const bool mayRaise = prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1;
  const std::string cannotRaise = asUser("--bounding-set=-sys_resource");
  struct Case {
    uint64_t limit;
    bool mayRaise;
    bool installs;
  } cases[] = {{96 * kMiB, false, false}, {256 * kMiB, false, true}, {96 * kMiB, mayRaise, mayRaise}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit / kMiB) + " MiB, " + (c.mayRaise ? "raised" : "kept"));
    installOld();
    std::string log;
    EXPECT_EQ(install(c.mayRaise ? asUser() : cannotRaise, "--as=" + std::to_string(c.limit), &log), 0) << log;
    EXPECT_EQ(installedBundle(), c.installs ? "new" : "old") << log;
    if (c.installs) {
      EXPECT_NE(log.find("installed version 5.10 at " + kBundle), std::string::npos) << log;
      EXPECT_EQ(log.find("update failed"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("update failed: out of memory "), std::string::npos) << log;
    }
    EXPECT_EQ(leftovers(), "");
  }
}

class MoverLimits : public RootProgramLimits {
 protected:
  void SetUp() override {
    RootProgramLimits::SetUp();
    if (!nstest::insideNamespace() || HasFatalFailure()) return;
    BundleSpec source;
    source.version = "6.0";
    source.marker = "new";
    source.withMover = true;
    ASSERT_TRUE(layOutAppBundle(kSource, source));
  }

  // kiv_mover started by its bundle's application through `wrapper`, with
  // `limit` on the mover; its record in `record` (empty when none came).
  int move(const std::string& wrapper, const std::string& limit, std::vector<uint8_t>* record) {
    Transcript transcript;
    int status = runUnder(kSource + "/Contents/MacOS/Kiv", wrapper, limit, kSource + "/Contents/Resources/kiv_mover",
                          {}, true, {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem"},
                          &transcript);
    *record = transcript.rawStdout.value_or(std::vector<uint8_t>());
    return status;
  }
};

TEST_F(MoverLimits, StartedByAUserUnderAProcessLimitItInstallsWithRootsIdsOrRefusesWithoutThemInItsRecord) {
  KIV_RUN_IN_NAMESPACE();
  sign(kSource);
  // The application starts the mover for the user with root's effective
  // id (as an application asking for rights does), or without it.
  const std::string withRoot = "exec /usr/bin/setpriv --ruid=" + testUser() + " --rgid=" + testUser() + " --clear-groups \"$@\"";
  struct Case {
    int limit;
    bool root;
  } cases[] = {{1, true}, {2, false}, {3, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a limit of " + std::to_string(c.limit) + " processes, " + (c.root ? "with" : "without") +
                 " root's effective id");
    installOld();
    std::vector<uint8_t> record;
    EXPECT_EQ(move(c.root ? withRoot : asUser(), "--nproc=" + std::to_string(c.limit) + ":" + std::to_string(c.limit),
                   &record),
              0);
    MoverRecord r = parseMoverRecord(record);
    ASSERT_TRUE(r.parsed) << record.size();
    EXPECT_EQ(r.success, c.root) << r.description.value_or("");
    EXPECT_EQ(installedBundle(), c.root ? "new" : "old");
    if (!c.root) {
      EXPECT_EQ(r.description, "failed to create a folder from /Applications/.kiv_mover.XXXXXX: Permission denied");
    }
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(MoverLimits, UnderALowAddressSpaceLimitItInstallsALargeBundleWholeOrRefusesWithoutRootInItsRecord) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than these limits allow";
  KIV_RUN_IN_NAMESPACE();
  // A file of some 50 MB in the bundle, copied within the limit.
  RunResult big = run({"/bin/sh", "-c", "head -c 50000000 /dev/urandom > '" + kSource + "/Contents/Resources/big'"});
  ASSERT_EQ(big.status, 0) << big.output;
  sign(kSource);
  // Root without the right to raise its limit keeps it for the whole run.
  struct Case {
    const char* what;
    std::string wrapper;
    bool installs;
  } cases[] = {
      {"root that cannot raise the limit", "exec /usr/bin/setpriv --bounding-set=-sys_resource \"$@\"", true},
      {"a plain user", asUser(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installOld();
    std::vector<uint8_t> record;
    EXPECT_EQ(move(c.wrapper, "--as=" + std::to_string(96 * kMiB), &record), 0);
    MoverRecord r = parseMoverRecord(record);
    ASSERT_TRUE(r.parsed) << record.size();
    EXPECT_EQ(r.success, c.installs) << r.description.value_or("");
    EXPECT_EQ(installedBundle(), c.installs ? "new" : "old");
    if (c.installs) {
      EXPECT_EQ(run({"/usr/bin/cmp", kSource + "/Contents/Resources/big", kBundle + "/Contents/Resources/big"}).status,
                0);
    }
    EXPECT_EQ(leftovers(), "");
  }
}

}  // namespace

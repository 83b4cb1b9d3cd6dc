// Process lookup and termination by bundle identifier, with real processes
// started from fixture bundles inside a private pid namespace.
#include "commandline/lib/Process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "commandline/support/Fixtures.h"
#include "commandline/support/Namespace.h"

using namespace fixtures;

namespace {

// An application bundle whose executable is a copy of the fake application;
// returns the executable's path.
std::string makeApp(const std::string& bundle, const std::string& identifier, const std::string& exeName) {
  EXPECT_TRUE(makeFolders(bundle + "/Contents/MacOS"));
  EXPECT_TRUE(writeFile(bundle + "/Contents/Info.plist", infoPlist(identifier, "1.0")));
  std::string exe = bundle + "/Contents/MacOS/" + exeName;
  EXPECT_TRUE(copyFile(builtProgram("tools/kiv_fake_app"), exe, 0755));
  return exe;
}

pid_t startSleeping(const std::string& exe, const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(exe);
  argv.push_back("--sleep");
  pid_t pid = start(argv);
  EXPECT_TRUE(waitUntilRunning(pid, exe)) << exe;
  return pid;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

std::vector<int32_t> pids(const std::string& identifier) {
  Error error;
  std::optional<std::vector<int32_t>> found = Process::pidsOfProcessesRunningWithBundleIdentifier(identifier, &error);
  EXPECT_TRUE(found) << error.fullDescription();
  return found.value_or(std::vector<int32_t>{});
}

TEST(Process, FindsApplicationsByExactBundleIdentifierAndStopsAllButTheSparedOne) {
  KIV_RUN_IN_NAMESPACE();
  std::string one = makeApp("/Applications/One.app", "com.example.one", "One");
  std::string caseVariant = makeApp("/Applications/Case.app", "com.example.ONE", "Case");
  std::string inner = makeApp("/Applications/Outer.app/Contents/Library/Inner.app", "com.example.inner", "Inner");
  ASSERT_TRUE(writeFile("/Applications/Outer.app/Contents/Info.plist", infoPlist("com.example.one", "1.0")));
  // A helper program inside the bundle but outside Contents/MacOS.
  ASSERT_TRUE(makeFolders("/Applications/One.app/Contents/Resources"));
  std::string helper = "/Applications/One.app/Contents/Resources/helper";
  ASSERT_TRUE(copyFile(builtProgram("tools/kiv_fake_app"), helper, 0755));

  pid_t first = startSleeping(one);
  pid_t second = startSleeping(one);
  pid_t variant = startSleeping(caseVariant);
  pid_t innerPid = startSleeping(inner);
  pid_t helperPid = startSleeping(helper);

  EXPECT_EQ(pids("com.example.one"), (std::vector<int32_t>{first, second}));
  EXPECT_EQ(pids("com.example.ONE"), std::vector<int32_t>{variant});
  EXPECT_EQ(pids("com.example.inner"), std::vector<int32_t>{innerPid});
  EXPECT_TRUE(pids("com.example.none").empty());

  std::optional<Process::Information> info = Process::informationForPid(first);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["CFBundleExecutable"], one);
  EXPECT_EQ((*info)["BundlePath"], "/Applications/One.app");
  EXPECT_FALSE(Process::informationForPid(helperPid));
  EXPECT_TRUE(Process::isProcessRunningWithExecutablePath(one));
  EXPECT_FALSE(Process::isProcessRunningWithExecutablePath(helper));

  // Nothing with that identifier: success, nothing signalled.
  Error error;
  EXPECT_TRUE(Process::killProcessesWithBundleIdentifier("com.example.none", &error));

  ASSERT_TRUE(Process::killProcessesWithBundleIdentifier("com.example.one", second, &error))
      << error.fullDescription();
  EXPECT_EQ(waitForExit(first), 128 + SIGKILL);
  EXPECT_TRUE(alive(second));
  EXPECT_TRUE(alive(variant));
  EXPECT_TRUE(alive(innerPid));
  EXPECT_TRUE(alive(helperPid));

  // -1 spares nothing.
  ASSERT_TRUE(Process::killProcessesWithBundleIdentifier("com.example.one", -1, &error));
  EXPECT_EQ(waitForExit(second), 128 + SIGKILL);
  EXPECT_TRUE(alive(variant));
  EXPECT_FALSE(Process::isProcessRunningWithBundleIdentifier("com.example.one"));
  EXPECT_TRUE(Process::isProcessRunningWithBundleIdentifier("com.example.ONE"));

  for (pid_t pid : {variant, innerPid, helperPid}) {
    kill(pid, SIGKILL);
    waitForExit(pid);
  }
}

TEST(Process, RenamedBundlesStillResolveAndDeletedExecutablesAreNotTrusted) {
  KIV_RUN_IN_NAMESPACE();
  std::string renamed = makeApp("/Applications/Before.app", "com.example.renamed", "App");
  std::string deleted = makeApp("/Applications/Deleted.app", "com.example.deleted", "App");
  pid_t renamedPid = startSleeping(renamed);
  pid_t deletedPid = startSleeping(deleted);
  // Renamed the way an install moves the old bundle aside.
  ASSERT_EQ(rename("/Applications/Before.app", "/Applications/Before.app.old"), 0);
  // The path of a deleted executable no longer says what the process is,
  // whatever lies there now.
  ASSERT_EQ(unlink(deleted.c_str()), 0);

  EXPECT_EQ(pids("com.example.renamed"), std::vector<int32_t>{renamedPid});
  EXPECT_TRUE(pids("com.example.deleted").empty());
  Error error;
  ASSERT_TRUE(Process::killProcessesWithBundleIdentifier("com.example.renamed", &error));
  ASSERT_TRUE(Process::killProcessesWithBundleIdentifier("com.example.deleted", &error));
  EXPECT_EQ(waitForExit(renamedPid), 128 + SIGKILL);
  EXPECT_TRUE(alive(deletedPid));
  kill(deletedPid, SIGKILL);
  waitForExit(deletedPid);
}

// Runs a shell command as the plain user 65534.
RunResult asPlainUser(const std::string& script) {
  return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c", script});
}

TEST(Process, AForgedInfoPlistBesideADeletedExecutableGetsNothingKilled) {
  KIV_RUN_IN_NAMESPACE();
  // A root daemon in a bundle below a folder every user may write to.
  ASSERT_TRUE(makeFolders("/tmp/shared", 01777));
  ASSERT_EQ(chmod("/tmp/shared", 01777), 0);
  std::string daemon = makeApp("/tmp/shared/Svc.app", "com.example.svc", "svcd");
  pid_t daemonPid = startSleeping(daemon);
  removeTree("/tmp/shared/Svc.app");
  // A plain user puts an Info.plist where the daemon's was, claiming to be
  // the application an install stops.
  std::string forged = infoPlist("com.pallwicksoftware.Kiv", "9.9");
  ASSERT_TRUE(writeFile("/tmp/forged.plist", forged));
  RunResult made = asPlainUser("mkdir -p /tmp/shared/Svc.app/Contents/MacOS && "
                               "cp /tmp/forged.plist /tmp/shared/Svc.app/Contents/Info.plist && "
                               "cp /bin/true /tmp/shared/Svc.app/Contents/MacOS/svcd");
  ASSERT_EQ(made.status, 0) << made.output;

  EXPECT_TRUE(pids("com.pallwicksoftware.Kiv").empty());
  Error error;
  EXPECT_TRUE(Process::killProcessesWithBundleIdentifier("com.pallwicksoftware.Kiv", &error))
      << error.fullDescription();
  EXPECT_TRUE(alive(daemonPid));
  kill(daemonPid, SIGKILL);
  waitForExit(daemonPid);
}

TEST(Process, OnlyBundlesThatNoUserButRootCanChangeAreTrusted) {
  KIV_RUN_IN_NAMESPACE();
  const std::string id = "com.example.target";
  struct Case {
    const char* what;
    std::string bundle;
    std::function<void(const std::string& bundle)> change;  // after the bundle is laid out
    bool trusted;
  } cases[] = {
      {"root's folders up to /", "/Applications/Good.app", nullptr, true},
      {"a bundle in a folder the user owns", "/Applications/home/user/Kiv.app",
       [](const std::string&) {
         ASSERT_EQ(run({"/bin/chown", "-R", "65534:65534", "/Applications/home/user"}).status, 0);
       },
       false},
      {"below a folder others may write to", "/Applications/Shared/Kiv.app",
       [](const std::string&) { ASSERT_EQ(chmod("/Applications/Shared", 0777), 0); }, false},
      {"a group-writable Contents/MacOS", "/Applications/Group.app",
       [](const std::string& b) { ASSERT_EQ(chmod((b + "/Contents/MacOS").c_str(), 0775), 0); }, false},
      {"an Info.plist the user owns", "/Applications/Owned.app",
       [](const std::string& b) { ASSERT_EQ(chown((b + "/Contents/Info.plist").c_str(), 65534, 65534), 0); }, false},
      {"an Info.plist others may write to", "/Applications/Writable.app",
       [](const std::string& b) { ASSERT_EQ(chmod((b + "/Contents/Info.plist").c_str(), 0666), 0); }, false},
      {"an Info.plist larger than any application's", "/Applications/Large.app",
       [&](const std::string& b) {
         std::string big = infoPlist(id, "1.0");
         big.insert(big.find("</dict>"), "  <key>Padding</key>\n  <string>" + std::string(300 * 1024, 'x') +
                                              "</string>\n");
         ASSERT_TRUE(writeFile(b + "/Contents/Info.plist", big));
       },
       false},
  };
  std::vector<int32_t> trusted;
  std::vector<pid_t> untrusted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string exe = makeApp(c.bundle, id, "App");
    if (c.change) c.change(c.bundle);
    pid_t pid = startSleeping(exe);
    (c.trusted ? trusted : untrusted).push_back(pid);
    std::optional<Process::Information> info = Process::informationForPid(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->count("CFBundleIdentifier"), c.trusted ? 1u : 0u);
  }
  EXPECT_EQ(pids(id), trusted);
  Error error;
  ASSERT_TRUE(Process::killProcessesWithBundleIdentifier(id, &error)) << error.fullDescription();
  for (pid_t pid : trusted) EXPECT_EQ(waitForExit(pid), 128 + SIGKILL);
  for (pid_t pid : untrusted) {
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
    waitForExit(pid);
  }
}

TEST(Process, OneWalkReadsABoundedAmountOfInfoPlists) {
  KIV_RUN_IN_NAMESPACE();
  // Seventy applications, each with an Info.plist near the largest one
  // read (250 KiB): one walk reads some 16 MiB of them and no more.
  const std::string id = "com.example.many";
  std::string plist = infoPlist(id, "1.0");
  plist.insert(plist.find("</dict>"), "  <key>Padding</key>\n  <string>" + std::string(250 * 1024, 'x') +
                                          "</string>\n");
  std::vector<int32_t> started;
  for (int i = 0; i < 70; ++i) {
    std::string exe = makeApp("/Applications/Many" + std::to_string(i) + ".app", id, "App");
    ASSERT_TRUE(writeFile("/Applications/Many" + std::to_string(i) + ".app/Contents/Info.plist", plist));
    started.push_back(startSleeping(exe));
  }
  std::sort(started.begin(), started.end());
  std::vector<int32_t> found = pids(id);
  EXPECT_GE(found.size(), 50u);
  EXPECT_LT(found.size(), started.size());
  // The walk goes in pid order; what it found is where it began.
  EXPECT_EQ(found, std::vector<int32_t>(started.begin(), started.begin() + static_cast<long>(found.size())));
  for (pid_t pid : started) {
    kill(pid, SIGKILL);
    waitForExit(pid);
  }
}

TEST(Process, EffectiveUserOfAnApplication) {
  KIV_RUN_IN_NAMESPACE();
  std::string exe = makeApp("/Applications/User.app", "com.example.user", "App");
  pid_t pid = startSleeping(exe, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  Error error;
  EXPECT_EQ(Process::uidForPid(pid, &error), 65534u);
  EXPECT_EQ(Process::isProcessRunningWithBundleIdentifier("com.example.user", 65534, -1, &error), true);
  EXPECT_EQ(Process::isProcessRunningWithBundleIdentifier("com.example.user", 0, -1, &error), false);
  EXPECT_EQ(Process::isProcessRunningWithBundleIdentifier("com.example.user", 65534, pid, &error), false);
  kill(pid, SIGKILL);
  waitForExit(pid);
  EXPECT_EQ(Process::uidForPid(pid, &error), UINT32_MAX);
  EXPECT_EQ(error.domain(), "ProcessErrorDomain");
}

TEST(Process, ResultCodeTexts) {
  EXPECT_EQ(Process::descriptionForResultCode(0), "No error");
  EXPECT_EQ(Process::descriptionForResultCode(-600), "No eligible process with specified process serial number.");
  EXPECT_EQ(Process::descriptionForResultCode(-877), "This application will not (or should not) run in Classic.");
  EXPECT_EQ(Process::descriptionForResultCode(-1), "Unknown error");
}

}  // namespace

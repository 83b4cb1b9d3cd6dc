// "installupdate" through the real program inside a private namespace: a
// loopback HTTPS feed, archives made with zip from fixture bundles signed
// with a throwaway key, and the installed bundle on a tmpfs /Applications.
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

using namespace fixtures;

namespace {

const std::string kBundle = "/Applications/Kiv.app";
const std::string kOld = "/Applications/Kiv.app.old";
const std::string kAppExe = kBundle + "/Contents/MacOS/Kiv";
const std::string kAgent = kBundle + "/Contents/Library/LoginItems/Kiv Agent.app";
const std::string kAgentExe = kAgent + "/Contents/MacOS/Kiv Agent";
const std::string kUpdater = kAgent + "/Contents/Resources/kiv_updater";
const std::string kHome = "/tmp/home";
const std::string kMarker = "/tmp/out/launched";

class KivUpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nstest::insideNamespace()) return;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(makeFolders(kHome + "/Library/Kiv/config"));
    ASSERT_TRUE(writeFile(kHome + "/Library/Kiv/config/app_config.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "  <key>runAsRoot</key>\n  <true/>\n</dict>\n</plist>\n"));
    ASSERT_TRUE(makeFolders("/tmp/out", 0777));
    ASSERT_TRUE(makeFolders("/tmp/keys"));
    ASSERT_TRUE(makeFolders("/tmp/tls"));
    for (const std::string& dir : {std::string("/tmp/keys"), std::string("/tmp/keys/other")}) {
      ASSERT_TRUE(makeFolders(dir));
      ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/key.pem"}).status, 0);
      ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", dir + "/key.pem", "-pubout", "-out", dir + "/public.pem"}).status,
                0);
    }
    server_ = std::make_unique<FeedServer>("/tmp/tls");
    ASSERT_TRUE(server_->started());
    BundleSpec installed;
    installed.version = "5.9";
    installed.marker = "old";
    ASSERT_TRUE(layOutAppBundle(kBundle, installed));
  }

  void TearDown() override {
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (pid_t pid : started_) waitFor(pid);
  }

  // A zip of a bundle of that version, signed unless told otherwise;
  // `change` runs on the bundle after signing, `extra` adds top-level
  // entries to the archive.
  std::string archive(const std::string& version, bool sign = true,
                      std::function<void(const std::string&)> change = nullptr,
                      const std::vector<std::string>& extra = {}, const std::string& key = "/tmp/keys/key.pem") {
    std::string dir = "/tmp/build" + std::to_string(++builds_);
    BundleSpec spec;
    spec.version = version;
    spec.marker = "new";
    EXPECT_TRUE(makeFolders(dir));
    EXPECT_TRUE(layOutAppBundle(dir + "/Kiv.app", spec));
    if (sign) {
      RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--key", key, dir + "/Kiv.app"});
      EXPECT_EQ(r.status, 0) << r.output;
    }
    if (change) change(dir + "/Kiv.app");
    std::vector<std::string> zip = {"/bin/sh", "-c", "cd \"$0\" && /usr/bin/zip -qry archive.zip \"$@\"", dir, "Kiv.app"};
    for (const std::string& e : extra) {
      EXPECT_TRUE(writeFile(dir + "/" + e, "extra\n"));
      zip.push_back(e);
    }
    RunResult r = run(zip);
    EXPECT_EQ(r.status, 0) << r.output;
    return readFile(dir + "/archive.zip").value_or("");
  }

  void serveFeed(const std::string& version, const std::string& zipURL) {
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
        "<channel><title>Kiv</title>\n<item><title>Kiv " + version + "</title>\n"
        "<sparkle:releaseNotesLink>" + server_->origin() + "/notes.html</sparkle:releaseNotesLink>\n"
        "<enclosure url=\"" + zipURL + "\" sparkle:version=\"" + version + "\" type=\"application/octet-stream\"/>\n"
        "</item></channel></rss>\n";
    server_->serve("/download/kiv5.xml", FeedResponse{200, feed, {}});
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + kHome, "KIV_TEST_UPDATE_ENDPOINT=" + server_->origin(), "KIV_TEST_CA_FILE=" + server_->caFile(),
            "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem", "KIV_FAKE_APP_MARKER=" + kMarker};
  }

  pid_t startRunning(const std::string& exe) {
    pid_t pid = start({exe, "--sleep"});
    EXPECT_TRUE(waitUntilRunning(pid, exe));
    started_.push_back(pid);
    return pid;
  }

  // Waits for a child or an orphan handed to this process.
  int waitFor(pid_t pid) {
    for (;;) {
      auto it = reaped_.find(pid);
      if (it != reaped_.end()) return it->second;
      int status = 0;
      pid_t done = waitpid(-1, &status, 0);
      if (done < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      reaped_[done] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  bool stillRunning(pid_t pid) {
    if (reaped_.count(pid)) return false;
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) reaped_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return done == 0;
  }

  // Runs "installupdate" under the parent `parent`; the updater's exit
  // status once it has ended (its parent may be stopped on the way).
  int install(const std::string& parent, const std::string& launch = "YES") {
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    pid_t parentPid = start({parent, "--run", "--transcript", transcript, kUpdater, "installupdate", "65534", "65534",
                             launch},
                            environment());
    waitFor(parentPid);
    Transcript t = readTranscript(transcript);
    EXPECT_GT(t.childPid, 0) << t.text();
    EXPECT_TRUE(t.frames.empty()) << t.text();
    // A parent that was not stopped reaped the updater itself.
    if (t.exitStatus) return *t.exitStatus;
    return t.childPid > 0 ? waitFor(t.childPid) : -1;
  }

  std::string log() const { return logText(kHome, "kiv_updater"); }

  std::optional<std::string> waitForMarker() {
    for (int i = 0; i < 500; ++i) {
      std::optional<std::string> text = readFile(kMarker);
      if (text && !text->empty() && text->back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::unique_ptr<FeedServer> server_;
  std::vector<pid_t> started_;
  std::map<pid_t, int> reaped_;
  int builds_ = 0;
  int runs_ = 0;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

TEST_F(KivUpdaterInstall, SignedNewerBundleIsInstalledAndOpenedForTheUser) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  ASSERT_TRUE(makeFolders(kOld + "/Contents"));  // left from an earlier run
  pid_t app = startRunning(kAppExe);
  pid_t agent = startRunning(kAgentExe);

  EXPECT_EQ(install(kAgentExe), 0) << log();
  EXPECT_EQ(waitFor(app), 128 + SIGKILL);
  EXPECT_EQ(waitFor(agent), 128 + SIGKILL);

  EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n");
  EXPECT_FALSE(exists(kOld));
  // The very tree that was signed, byte for byte and link for link.
  RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", "/tmp/build1/Kiv.app", kBundle});
  EXPECT_EQ(same.status, 0) << same.output;
  // Everything root's, nothing writable by group or others.
  RunResult owners = run({"/usr/bin/find", kBundle, "(", "!", "-user", "0", "-o", "!", "-group", "0", "-o", "(",
                          "!", "-type", "l", "-perm", "/022", ")", ")", "-print"});
  EXPECT_EQ(owners.output, "");
  for (const std::string& helper :
       {kBundle + "/Contents/Resources/retriever", kBundle + "/Contents/Resources/kivglacierrestorer",
        kBundle + "/Contents/Resources/kivs3glacierrestorer", kAgent + "/Contents/Resources/kivcommitter"}) {
    SCOPED_TRACE(helper);
    struct stat st = statOf(helper);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
  }
  // "autoUpdate" is not set: the updater itself stays without the bit.
  EXPECT_EQ(statOf(kUpdater).st_mode & 07777, 0755u);

  std::optional<std::string> launched = waitForMarker();
  ASSERT_TRUE(launched) << log();
  EXPECT_NE(launched->find("launched exe=" + kAppExe + " ruid=65534 euid=65534 rgid=65534 egid=65534 groups=1 "
                           "session-leader=1 stdin=/dev/null stdout=/dev/null"),
            std::string::npos)
      << *launched;
  RunResult leftovers = run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* 2>/dev/null || true"});
  EXPECT_EQ(leftovers.output, "");
  EXPECT_EQ(log().find("update failed"), std::string::npos) << log();
  // The staging folder inside /Applications is gone as well.
  EXPECT_EQ(run({"/bin/ls", "-A", "/Applications"}).output, "Kiv.app\n");
}

TEST_F(KivUpdaterInstall, WithoutYesTheAgentIsOpened) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("6"), {}});
  serveFeed("6", server_->origin() + "/Kiv.zip");
  EXPECT_EQ(install(kAppExe, "NO"), 0) << log();
  std::optional<std::string> launched = waitForMarker();
  ASSERT_TRUE(launched) << log();
  EXPECT_NE(launched->find("launched exe=" + kAgentExe + " "), std::string::npos) << *launched;
}

TEST_F(KivUpdaterInstall, RefusedUpdatesLeaveApplicationsUnchanged) {
  KIV_RUN_IN_NAMESPACE();
  const std::string origin = server_->origin();
  const std::string http = "http://127.0.0.1:" + origin.substr(origin.rfind(':') + 1);
  struct Case {
    const char* what;
    std::string feedVersion;
    std::string zipPath;  // served path of the enclosure ("" for none)
    std::string zip;
    std::string enclosure;  // the enclosure URL
    std::string expected;   // part of "update failed: ..."
    bool downloads;
  } cases[] = {
      {"unsigned", "5.10", "/a.zip", archive("5.10", false), origin + "/a.zip", "is not signed", true},
      {"tampered", "5.10", "/b.zip",
       archive("5.10", true, [](const std::string& b) { writeFile(b + "/Contents/Resources/version.txt", "evil\n"); }),
       origin + "/b.zip", "differs from the signed bundle", true},
      {"extra top-level entry", "5.10", "/c.zip", archive("5.10", true, nullptr, {"README.txt"}), origin + "/c.zip",
       "lies outside Kiv.app/", true},
      {"other key", "5.10", "/d.zip", archive("5.10", true, nullptr, {}, "/tmp/keys/other/key.pem"),
       origin + "/d.zip", "is not valid", true},
      {"link out of the bundle", "5.10", "/e.zip", archive("5.10", true, [](const std::string& b) {
         symlink("../../..", (b + "/Contents/escape").c_str()); }), origin + "/e.zip", "leads out of the bundle", true},
      {"signed but older bundle", "5.10", "/f.zip", archive("5.8"), origin + "/f.zip", "is not newer than the installed",
       true},
      {"http enclosure", "5.10", "", "", http + "/g.zip", "unexpected Kiv zip URL in update xml: " + http + "/g.zip",
       false},
      {"older feed version", "5.8", "/h.zip", archive("5.8"), origin + "/h.zip", "which is not newer", false},
      {"same version", "5.9", "/i.zip", archive("5.9"), origin + "/i.zip", "which is not newer", false},
      {"redirect to http", "5.10", "/j.zip", "", origin + "/j.zip", "not an https URL", true},
      {"missing archive", "5.10", "/k.zip", "", origin + "/missing.zip", "failed to get", true},
  };
  server_->serve("/j.zip", FeedResponse{302, "", {{"Location", http + "/a.zip"}}});
  pid_t app = startRunning(kAppExe);
  const std::string before = snapshotTree("/Applications");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.zipPath.empty() && !c.zip.empty()) server_->serve(c.zipPath, FeedResponse{200, c.zip, {}});
    serveFeed(c.feedVersion, c.enclosure);
    size_t requestsBefore = server_->requestedPaths().size();
    size_t logBefore = log().size();
    EXPECT_EQ(install(kAppExe), 0);
    std::string text = log().substr(logBefore);
    EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
    EXPECT_TRUE(stillRunning(app));
    EXPECT_FALSE(exists(kMarker));
    std::vector<std::string> requests = server_->requestedPaths();
    EXPECT_EQ(requests.size() - requestsBefore, c.downloads ? 2u : 1u);
  }
  RunResult leftovers = run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* 2>/dev/null || true"});
  EXPECT_EQ(leftovers.output, "");
}

TEST_F(KivUpdaterInstall, EntriesThatUnzipWouldPlaceOutsideAreRefusedBeforeUnpacking) {
  KIV_RUN_IN_NAMESPACE();
  // zip itself will not store such names; write them with Python's zipfile.
  std::string good = archive("5.10");
  ASSERT_TRUE(writeFile("/tmp/good.zip", good));
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Kiv.app/../evil", "component"},
      {"/tmp/evil", "lies outside"},
      {"Kiv.app/Contents\\\\..\\\\..\\\\evil", "backslash"},
      {"Kiv.app/Contents/Info.plist", "appears twice"},
  };
  const std::string before = snapshotTree("/Applications");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/tmp/bad" + std::to_string(++n) + ".zip";
    std::string script = "import shutil, zipfile\nshutil.copy('/tmp/good.zip', '" + path + "')\n"
                         "with zipfile.ZipFile('" + path + "', 'a') as z:\n"
                         "    z.writestr('" + c.name + "', 'evil')\n";
    RunResult made = run({"/usr/bin/python3", "-W", "ignore", "-c", script});
    ASSERT_EQ(made.status, 0) << made.output;
    server_->serve("/bad.zip", FeedResponse{200, *readFile(path), {}});
    serveFeed("5.10", server_->origin() + "/bad.zip");
    size_t logBefore = log().size();
    EXPECT_EQ(install(kAppExe), 0);
    std::string text = log().substr(logBefore);
    EXPECT_NE(text.find("update failed: the archive entry"), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
    EXPECT_FALSE(exists("/tmp/evil"));
    EXPECT_FALSE(exists("/evil"));
  }
}

TEST_F(KivUpdaterInstall, AFailureWhilePuttingTheBundleInPlaceRestoresThePreviousOne) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  const std::string before = snapshotTree("/Applications");
  // Room for little more than what is there: the copy of the new bundle
  // runs out of space.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs("/Applications", &vfs), 0);
  uint64_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  std::string size = "size=" + std::to_string(used + 256 * 1024);
  ASSERT_EQ(mount("tmpfs", "/Applications", nullptr, MS_REMOUNT, size.c_str()), 0);

  EXPECT_EQ(install(kAppExe), 0);
  std::string text = log();
  EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(snapshotTree("/Applications"), before);
  EXPECT_FALSE(exists(kMarker));
}

}  // namespace

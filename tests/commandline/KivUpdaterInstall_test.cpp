// "installupdate" through the real program inside a private namespace: a
// loopback HTTPS feed, archives made with zip from fixture bundles signed
// with a throwaway key, and the installed bundle on a tmpfs /Applications.
#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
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
const std::string kSystemConfig = "/etc/kiv/app_config.plist";

std::string appConfig(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + entries +
         "</dict>\n</plist>\n";
}

class KivUpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nstest::insideNamespace()) return;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(makeFolders(kHome));
    // The system's configuration: kivcommitter runs as root.
    ASSERT_TRUE(writeFile(kSystemConfig, appConfig("<key>runAsRoot</key><true/>")));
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
  int waitFor(pid_t pid) { return reaper_.waitFor(pid); }
  bool stillRunning(pid_t pid) { return reaper_.stillRunning(pid); }

  // Starts "installupdate" under the parent `parent` without waiting;
  // the parent's pid, its transcript in `transcript`. `wrapper` (a shell
  // script given the parent's command line as "$@") starts the parent,
  // `extraEnv` is added to the environment.
  pid_t startInstall(const std::string& parent, const std::string& launch, const std::string& wrapper,
                     const std::vector<std::string>& extraEnv, std::string* transcript) {
    *transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    std::vector<std::string> argv = {parent, "--run", "--transcript", *transcript, kUpdater, "installupdate", "65534",
                                     "65534", launch};
    if (!wrapper.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", wrapper, "sh"});
    std::vector<std::string> env;
    for (const std::string& entry : environment()) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; })) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return start(argv, env);
  }

  // The updater's exit status once it and its parent have ended (its
  // parent may be stopped on the way).
  int finishInstall(pid_t parentPid, const std::string& transcript) {
    waitFor(parentPid);
    Transcript t = readTranscript(transcript);
    EXPECT_GT(t.childPid, 0) << t.text();
    EXPECT_TRUE(t.frames.empty()) << t.text();
    // A parent that was not stopped reaped the updater itself.
    if (t.exitStatus) return *t.exitStatus;
    return t.childPid > 0 ? waitFor(t.childPid) : -1;
  }

  // Runs "installupdate" to its end (see startInstall).
  int install(const std::string& parent, const std::string& launch = "YES", const std::string& wrapper = "",
              const std::vector<std::string>& extraEnv = {}) {
    std::string transcript;
    pid_t parentPid = startInstall(parent, launch, wrapper, extraEnv, &transcript);
    return finishInstall(parentPid, transcript);
  }

  // The pid of the updater the transcript's parent started, once known.
  pid_t updaterOf(const std::string& transcript) {
    for (int i = 0; i < 1000; ++i) {
      Transcript t = readTranscript(transcript);
      if (t.childPid > 0) return t.childPid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // The installed 5.9 bundle, its updater set-user-ID root as an installed
  // system has it.
  void reinstallOld() {
    removeTree(kBundle);
    BundleSpec installed;
    ASSERT_TRUE(layOutAppBundle(kBundle, installed));
    ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
  }

  // A root run logs in root's own home.
  std::string log() const { return logText(kRootHome, "kiv_updater"); }

  // Serves `zip` at `served` and a feed offering it as `feedVersion`, runs
  // "installupdate" under the application and returns what it logged.
  std::string installServed(const std::string& served, const std::string& zip, const std::string& feedVersion) {
    server_->serve(served, FeedResponse{200, zip, {}});
    serveFeed(feedVersion, server_->origin() + served);
    size_t logBefore = log().size();
    EXPECT_EQ(install(kAppExe), 0);
    return log().substr(logBefore);
  }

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
  Reaper reaper_;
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

TEST_F(KivUpdaterInstall, ForUid0TheUpdateIsInstalledAndNothingIsOpened) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  const size_t logBefore = log().size();
  const std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
  pid_t parent = start({kAppExe, "--run", "--transcript", transcript, kUpdater, "installupdate", "0", "0", "NO"},
                       environment());
  EXPECT_EQ(finishInstall(parent, transcript), 0);
  const std::string text = log().substr(logBefore);
  EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << text;
  EXPECT_NE(text.find("installed version 5.10 at " + kBundle), std::string::npos) << text;
  EXPECT_NE(text.find("update installed; not opening " + kAgentExe + " as root\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("update failed"), std::string::npos) << text;
  EXPECT_FALSE(exists(kMarker));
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
    std::string text = installServed("/bad.zip", *readFile(path), "5.10");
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

// Events seen by an inotify watch on a few paths.
class Watch {
 public:
  Watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watch() { close(fd_); }
  bool add(const std::string& path) {
    int wd = inotify_add_watch(fd_, path.c_str(),
                               IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_DELETE);
    if (wd < 0) return false;
    paths_[wd] = path;
    return true;
  }
  // One line per event since the last call: the path and the name in it.
  std::string events() {
    std::string seen;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof(buf))) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        seen += paths_[e->wd] + " " + (e->len ? e->name : "") + " mask=" + std::to_string(e->mask) + "\n";
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
  std::map<int, std::string> paths_;
};

// A TCP listener on 127.0.0.1 that never accepts: a connection that
// reaches it waits in its backlog.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(KivUpdaterInstall, NothingOfTheCallersStateSteersTheUpdater) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  // The user 65534 has the home folder /tmp/home.
  ASSERT_EQ(chown(kHome.c_str(), 65534, 65534), 0);

  // The user's own folders and files, named by the variables below.
  const std::string user = "/tmp/user";
  for (const std::string& dir : {user, user + "/home", user + "/tmp", user + "/curlhome"}) {
    ASSERT_TRUE(makeFolders(dir, 0777));
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(writeFile(user + "/openssl.cnf", "openssl_conf = evil\n[evil]\n", 0644));
  ASSERT_TRUE(writeFile("/tmp/inherited", "an open file of the caller\n", 0644));
  Listener proxy;
  ASSERT_GT(proxy.port(), 0);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  Watch watch;
  for (const std::string& path :
       {user, user + "/home", user + "/tmp", user + "/curlhome", user + "/openssl.cnf"}) {
    ASSERT_TRUE(watch.add(path)) << path;
  }
  const std::vector<std::string> callersEnvironment = {
      "SSLKEYLOGFILE=" + user + "/keylog", "CURL_HOME=" + user + "/curlhome", "https_proxy=" + proxyURL,
      "HTTPS_PROXY=" + proxyURL, "http_proxy=" + proxyURL, "ALL_PROXY=" + proxyURL, "all_proxy=" + proxyURL,
      "OPENSSL_CONF=" + user + "/openssl.cnf", "TMPDIR=" + user + "/tmp", "HOME=" + user + "/home"};

  struct Case {
    const char* what;
    const char* wrapper;  // starts the parent, given as "$@"
  } cases[] = {
      // Each caller also leaves a soft file-size limit of 64 blocks, far
      // below the bundle's programs, which would end the unpacking
      // half-way.
      // The set-user-ID updater started by a plain user's process that
      // waits while its parent runs the installed application.
      {"set-user-ID, started by a plain user",
       "umask 000; ulimit -S -f 64; exec 7</tmp/inherited; exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\""},
      // Root itself starting it with a user's environment (an application
      // asking for rights).
      {"root with a user's environment", "umask 000; ulimit -S -f 64; exec 7</tmp/inherited; exec \"$@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The installed bundle and no log folder yet.
    reinstallOld();
    removeTree(kHome + "/Library");
    removeTree(std::string(kRootHome) + "/Library");
    unlink(kMarker.c_str());

    EXPECT_EQ(install(kAppExe, "NO", c.wrapper, callersEnvironment), 0) << log();
    EXPECT_EQ(log().find("update failed"), std::string::npos) << log();
    EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n");

    std::optional<std::string> launched = waitForMarker();
    ASSERT_TRUE(launched) << log();
    // The agent it opened: the user's ids, no inherited descriptor, only
    // the clean environment and umask.
    EXPECT_NE(launched->find("launched exe=" + kAgentExe + " ruid=65534 euid=65534 "), std::string::npos)
        << *launched;
    EXPECT_NE(launched->find(" fds= env=PATH,HOME,USER,LOGNAME umask=022"), std::string::npos) << *launched;

    // Nothing of the caller's reached root.
    EXPECT_EQ(watch.events(), "");
    EXPECT_FALSE(exists(user + "/keylog"));
    EXPECT_FALSE(proxy.reached());
    // What it made under the caller's umask 000: the log folders in
    // root's home (owner-only whatever the umask; the log file itself gets
    // the log's own fixed mode), and the installed tree; nothing in the
    // user's home.
    struct stat st = statOf(std::string(kRootHome) + "/Library/Logs");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    st = statOf(std::string(kRootHome) + "/Library/Logs/kiv_updater");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(exists(kHome + "/Library"));
    RunResult writable = run({"/usr/bin/find", kBundle, "!", "-type", "l", "-perm", "/022", "-print"});
    EXPECT_EQ(writable.output, "");
  }
}

TEST_F(KivUpdaterInstall, HookVariablesInARootRunsEnvironmentAreIgnored) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  const std::string before = snapshotTree("/Applications");
  const std::map<std::string, std::string> hooks = {{"KIV_TEST_UPDATE_ENDPOINT", server_->origin()},
                                                    {"KIV_TEST_CA_FILE", server_->caFile()},
                                                    {"KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE", "/tmp/keys/public.pem"},
                                                    {"KIV_TEST_CONNECT_TO", ""}};
  // The variables in the environment the updater inherits, and no hooks
  // file: the built-in endpoint is asked, never the test server.
  for (const auto& [name, value] : hooks) setenv(name.c_str(), value.c_str(), 1);
  auto runWithoutHelpers = [&] {
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    pid_t parent = start({kAppExe, "--run", "--transcript", transcript, kUpdater, "installupdate", "65534", "65534",
                          "NO"});
    waitFor(parent);
    return readTranscript(transcript).exitStatus;
  };
  removeTestHooks();
  size_t logBefore = log().size();
  EXPECT_EQ(runWithoutHelpers(), 0);
  std::string text = log().substr(logBefore);
  EXPECT_NE(text.find("checking for update at https://www.pallwicksoftware.com/download/kiv5.xml"), std::string::npos)
      << text;
  EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
  EXPECT_TRUE(server_->requestedPaths().empty());

  // The endpoint and CA from the hooks file, the key only in the
  // environment: the archive is fetched, and checked with the built-in key.
  ASSERT_TRUE(writeTestHooks({{"KIV_TEST_UPDATE_ENDPOINT", server_->origin()},
                              {"KIV_TEST_CA_FILE", server_->caFile()}}));
  logBefore = log().size();
  EXPECT_EQ(runWithoutHelpers(), 0);
  text = log().substr(logBefore);
  EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
  EXPECT_TRUE(text.find("no code-signing key is configured") != std::string::npos ||
              text.find("is not valid") != std::string::npos)
      << text;
  EXPECT_EQ(server_->requestedPaths().size(), 2u);
  for (const auto& [name, value] : hooks) unsetenv(name.c_str());
  EXPECT_EQ(snapshotTree("/Applications"), before);
  EXPECT_FALSE(exists(kMarker));
}

TEST_F(KivUpdaterInstall, AHooksFileOthersCouldChangeIsIgnored) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  const std::string before = snapshotTree("/Applications");
  const std::map<std::string, std::string> hooks = {{"KIV_TEST_UPDATE_ENDPOINT", server_->origin()},
                                                    {"KIV_TEST_CA_FILE", server_->caFile()},
                                                    {"KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE", "/tmp/keys/public.pem"}};
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> undo;
    const char* reason;
  } cases[] = {
      {"group-writable file", [&] { writeTestHooks(hooks, 0664); }, [] {}, "writable by group or others"},
      {"file of a user", [&] { writeTestHooks(hooks); chown(kTestHooksFile, 65534, 65534); }, [] {},
       "not owned by root"},
      {"folder of a user", [&] { writeTestHooks(hooks); chown("/etc/kiv", 65534, 65534); },
       [] { chown("/etc/kiv", 0, 0); }, "/etc/kiv is not owned by root"},
      {"folder writable by others", [&] { writeTestHooks(hooks); chmod("/etc/kiv", 0777); },
       [] { chmod("/etc/kiv", 0755); }, "/etc/kiv is writable by group or others"},
      {"link to a good file", [&] {
         writeTestHooks(hooks);
         rename(kTestHooksFile, "/etc/kiv/elsewhere.json");
         symlink("/etc/kiv/elsewhere.json", kTestHooksFile);
       }, [] { unlink("/etc/kiv/elsewhere.json"); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTestHooks();
    c.spoil();
    size_t logBefore = log().size();
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    // Hooks are not passed to the helper, which would rewrite the file.
    pid_t parent = start({kAppExe, "--run", "--transcript", transcript, kUpdater, "installupdate", "65534", "65534",
                          "NO"});
    waitFor(parent);
    EXPECT_EQ(readTranscript(transcript).exitStatus, 0);
    c.undo();
    std::string text = log().substr(logBefore);
    size_t start = text.find("ignoring the test hooks in");
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_NE(text.find(c.reason, start), std::string::npos) << text;
    EXPECT_NE(text.find("checking for update at https://www.pallwicksoftware.com/", start), std::string::npos)
        << text;
    EXPECT_TRUE(server_->requestedPaths().empty());
  }
  EXPECT_EQ(snapshotTree("/Applications"), before);
}

TEST_F(KivUpdaterInstall, ArchivesThatWouldFillTheDiskOrLeaveTheBundleAreRefusedBeforeUnpacking) {
  KIV_RUN_IN_NAMESPACE();
  // A signed archive with a 300 MiB file of zeros (that file a few hundred
  // kilobytes compressed), made while /tmp still has room.
  std::string big = archive("5.10", true, [](const std::string& b) {
    RunResult r = run({"/usr/bin/truncate", "-s", "300M", b + "/Contents/Resources/zeros"});
    EXPECT_EQ(r.status, 0) << r.output;
  });
  ASSERT_LT(big.size(), 32u << 20);
  ASSERT_TRUE(writeFile("/tmp/good.zip", archive("5.10")));
  // Python's zipfile writes the others: an entry whose directory record
  // declares 3 GiB, a link entry of a non-Unix host leading out, and bytes
  // before the end record.
  const std::string patch = R"PY(
import shutil, struct, sys, zipfile
kind, path = sys.argv[1], sys.argv[2]
shutil.copy('/tmp/good.zip', path)
if kind == 'huge':
    with zipfile.ZipFile(path, 'a') as z:
        z.writestr(zipfile.ZipInfo('Kiv.app/Contents/Resources/huge'), b'\0' * 1000, zipfile.ZIP_DEFLATED)
    data = bytearray(open(path, 'rb').read())
    # The size in the directory record and in the local header alike.
    for signature, name_at, size_at, header in ((b'PK\x01\x02', 28, 24, 46), (b'PK\x03\x04', 26, 22, 30)):
        at = data.find(signature)
        while at >= 0:
            n = struct.unpack_from('<H', data, at + name_at)[0]
            if data[at + header:at + header + n] == b'Kiv.app/Contents/Resources/huge':
                struct.pack_into('<I', data, at + size_at, 3 << 30)
            at = data.find(signature, at + 4)
    open(path, 'wb').write(data)
elif kind == 'link':
    with zipfile.ZipFile(path, 'a') as z:
        info = zipfile.ZipInfo('Kiv.app/Contents/escape')
        info.create_system = 0
        info.external_attr = 0o120777 << 16
        z.writestr(info, '/etc')
elif kind == 'gap':
    data = open(path, 'rb').read()
    end = data.rfind(b'PK\x05\x06')
    open(path, 'wb').write(data[:end] + b'\0' * 64 + data[end:])
)PY";
  struct Case {
    const char* what;
    std::string zip;
    std::string expected;
  } cases[] = {
      {"declared 3 GiB", "", "the archive unpacks to more than 2147483648 bytes"},
      {"link of a non-Unix host", "", "leads out of the bundle"},
      {"bytes before the end record", "", "bytes lie between the central directory and its end record"},
      {"more than the free space", big, "not enough free space in /tmp/kiv_updater."},
  };
  const char* kinds[] = {"huge", "link", "gap"};
  for (int i = 0; i < 3; ++i) {
    std::string path = std::string("/tmp/") + kinds[i] + ".zip";
    RunResult made = run({"/usr/bin/python3", "-W", "ignore", "-c", patch, kinds[i], path});
    ASSERT_EQ(made.status, 0) << made.output;
    cases[i].zip = *readFile(path);
  }
  // Room in /tmp for the tests' own files and a little more, not for 300 MiB.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs("/tmp", &vfs), 0);
  uint64_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  std::string size = "size=" + std::to_string(used + (100u << 20));
  ASSERT_EQ(mount("tmpfs", "/tmp", nullptr, MS_REMOUNT, size.c_str()), 0);

  const std::string before = snapshotTree("/Applications");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = installServed("/refused" + std::to_string(++n) + ".zip", c.zip, "5.10");
    EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Refused before unzip ran: nothing unpacked anywhere.
    EXPECT_EQ(text.find("unzipping"), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
    EXPECT_FALSE(exists("/etc/escape"));
  }
  RunResult leftovers = run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* 2>/dev/null || true"});
  EXPECT_EQ(leftovers.output, "");
}

// What a plain user starting the set-user-ID updater does: start it through
// the installed application, as that user.
const char* const kAsPlainUser = "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"";

// The user starts the updater with the idle policy on one busy CPU, so
// until its switch it may wait long for the CPU: the checks below poll for
// up to a minute, and return as soon as they hold.
constexpr int kSchedulingPolls = 30000;

// True once the process runs with root's real, effective and saved ids.
bool runsAsRoot(pid_t pid) {
  for (int i = 0; i < kSchedulingPolls; ++i) {
    std::optional<std::string> status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    if (status->find("\nUid:\t0\t0\t0\t0\n") != std::string::npos &&
        status->find("\nGid:\t0\t0\t0\t0\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The CPUs a process may run on ("Cpus_allowed_list" of its status).
std::string allowedCPUs(const std::string& pid) {
  std::string status = readFile("/proc/" + pid + "/status").value_or("");
  size_t at = status.find("Cpus_allowed_list:");
  return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

// The CPUs a process gets when it asks for every CPU there is: all of
// them, or those its cgroup allows. The test itself may run on fewer (a
// run pinned with taskset).
std::string cpusOfAskingForAll() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    cpu_set_t* all = CPU_ALLOC(static_cast<size_t>(cpus > 0 ? cpus : 1));
    size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus > 0 ? cpus : 1));
    CPU_ZERO_S(size, all);
    for (long cpu = 0; cpu < cpus; ++cpu) CPU_SET_S(static_cast<size_t>(cpu), size, all);
    sched_setaffinity(0, size, all);
    std::string list = allowedCPUs("self");
    [[maybe_unused]] ssize_t n = write(fds[1], list.data(), list.size());
    _exit(0);
  }
  close(fds[1]);
  std::string list;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) list.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return list;
}

// True once the process runs with the normal policy (SCHED_OTHER), nice 0
// and every CPU a process may ask for.
bool hasNormalScheduling(pid_t pid) {
  const std::string id = std::to_string(pid);
  const std::string everyCPU = cpusOfAskingForAll();
  for (int i = 0; i < kSchedulingPolls; ++i) {
    std::optional<std::string> stat = readFile("/proc/" + id + "/stat");
    if (!stat) return false;
    // The fields after the command: state is field 3, nice 19, policy 41.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 38 && f[19 - 3] == "0" && f[41 - 3] == "0" && allowedCPUs(id) == everyCPU) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The installed application is there and whole: the old bundle or the new
// one, never none or a part. Empty when it is; else what is wrong.
std::string installedProblem() {
  std::optional<std::string> version = readFile(kBundle + "/Contents/Resources/version.txt");
  if (!version) return "no " + kBundle + "/Contents/Resources/version.txt";
  if (*version != "old\n" && *version != "new\n") return "version.txt holds " + *version;
  for (const std::string& part : {kBundle + "/Contents/Info.plist", kAppExe, kAgentExe, kUpdater}) {
    if (!exists(part)) return "no " + part;
  }
  return "";
}

bool ended(pid_t pid) {
  std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
}

// Root's folders the programs leave in /tmp and /Applications.
std::string leftovers() {
  return run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* /Applications/.kiv_* 2>/dev/null || true"}).output;
}

TEST_F(KivUpdaterInstall, APlainUserCanNeitherStopNorKillARootRunAndTheApplicationIsAlwaysThere) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(chown(kHome.c_str(), 65534, 65534), 0);
  struct Case {
    const char* what;
    std::string zip;
    bool installs;
  } cases[] = {
      {"an archive that is refused", archive("5.10", false), false},
      {"an archive that is installed", archive("5.10"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reinstallOld();
    unlink(kMarker.c_str());
    server_->serve("/Kiv.zip", FeedResponse{200, c.zip, {}});
    serveFeed("5.10", server_->origin() + "/Kiv.zip");
    // Another user's application, running all the while.
    pid_t other = start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", kAppExe, "--sleep"});
    ASSERT_TRUE(waitUntilRunning(other, kAppExe));
    started_.push_back(other);

    // The user starts it as slowly as they can: the idle policy, nice 19,
    // one CPU.
    std::string transcript;
    pid_t parent = startInstall(kAppExe, "NO",
                                "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/nice -n 19 "
                                "/usr/bin/taskset -c 0 /usr/bin/chrt --idle 0 \"$@\"",
                                {}, &transcript);
    pid_t updater = updaterOf(transcript);
    ASSERT_GT(updater, 0);
    ASSERT_TRUE(runsAsRoot(updater)) << log();
    // Root's run has the normal policy, nice 0 and every CPU it may have.
    EXPECT_TRUE(hasNormalScheduling(updater)) << readFile("/proc/" + std::to_string(updater) + "/stat").value_or("");
    // The process that does the work, as out of the user's reach.
    pid_t work = rootRunOf(updater);
    ASSERT_GT(work, 0);
    ASSERT_TRUE(runsAsRoot(work));

    // The attacker, as the user who started it: at every change in
    // /Applications and in between, SIGSTOP and SIGKILL the updater, and
    // look at the installed application.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      close(report[0]);
      std::string seen;
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
        seen = "cannot become the user\n";
      }
      int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      inotify_add_watch(watch, "/Applications", IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
      int events = 0, attempts = 0;
      while (!ended(updater) && seen.size() < 4096) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 2) > 0) {
          alignas(inotify_event) char buf[4096];
          while (read(watch, buf, sizeof(buf)) > 0) ++events;
        }
        for (pid_t target : {updater, work}) {
          for (int sig : {SIGSTOP, SIGKILL}) {
            ++attempts;
            if (kill(target, sig) == 0) seen += "signal " + std::to_string(sig) + " accepted\n";
            else if (errno != EPERM && errno != ESRCH) seen += "signal " + std::to_string(sig) + ": " + strerror(errno) + "\n";
          }
        }
        std::string problem = installedProblem();
        if (!problem.empty() && seen.find(problem) == std::string::npos) seen += problem + "\n";
      }
      seen += "events " + std::to_string(events) + " attempts " + std::to_string(attempts) + "\n";
      ssize_t ignored = write(report[1], seen.data(), seen.size());
      (void)ignored;
      _exit(0);
    }
    close(report[1]);
    std::string seen;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof(buf))) > 0) seen.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(waitFor(attacker), 0);
    EXPECT_EQ(finishInstall(parent, transcript), 0) << log();

    // Every signal refused, the application always there and whole.
    size_t tail = seen.find("events ");
    ASSERT_NE(tail, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(0, tail), "") << seen;
    EXPECT_EQ(installedProblem(), "");
    if (c.installs) {
      EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << log();
      EXPECT_EQ(waitFor(other), 128 + SIGKILL);
      EXPECT_TRUE(waitForMarker()) << log();
    } else {
      // A run that installs nothing stops nothing.
      EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "old\n");
      EXPECT_TRUE(stillRunning(other));
      EXPECT_NE(log().find("update failed: "), std::string::npos) << log();
      kill(other, SIGKILL);
      waitFor(other);
    }
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(KivUpdaterInstall, RunsKilledAtEachStepOrStartedWithLowLimitsLeaveNothingAfterTheNextRun) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  // What no run may remove: a user's folder, a link of root's, names the
  // programs do not make, and a folder a running program holds.
  ASSERT_TRUE(makeFolders("/tmp/kiv_updater.User01"));
  ASSERT_EQ(chown("/tmp/kiv_updater.User01", 65534, 65534), 0);
  ASSERT_TRUE(makeFolders("/tmp/elsewhere"));
  ASSERT_EQ(symlink("/tmp/elsewhere", "/Applications/.kiv_mover.Link01"), 0);
  ASSERT_TRUE(makeFolders("/Applications/.kiv_updater.TooLong1"));
  ASSERT_TRUE(makeFolders("/tmp/kiv_updater.Held01"));
  int held = open("/tmp/kiv_updater.Held01", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::string kept = leftovers();

  // Root stops the run at each step it makes in /tmp, /Applications and
  // its own folders there, looks at the installed application, and kills
  // the run.
  int killedRuns = 0, runsThatLeftSomething = 0;
  for (int step = 1; step < 40; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    reinstallOld();
    StepWatch watch({"/tmp", "/Applications"}, {"kiv_updater.", ".kiv_updater."});
    std::string transcript;
    pid_t parent = startInstall(kAgentExe, "NO", "", {}, &transcript);
    pid_t updater = updaterOf(transcript);
    ASSERT_GT(updater, 0);
    // Root stops and kills the process that does the run's work; the one
    // its parent started ends with it.
    pid_t work = rootRunOf(updater);
    ASSERT_GT(work, 0);
    bool killed = watch.killAtStep(work, step, [&] { return ended(work); },
                                   [](const std::string& name) { EXPECT_EQ(installedProblem(), "") << name; });
    finishInstall(parent, transcript);
    if (!killed) break;  // the run ended before this step: it installed
    ++killedRuns;
    EXPECT_EQ(installedProblem(), "");
    if (leftovers() != kept) ++runsThatLeftSomething;
  }
  EXPECT_GE(killedRuns, 4);
  EXPECT_GE(runsThatLeftSomething, 1);
  // Each run removed what the killed one before it left, and only that.
  EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n");
  EXPECT_NE(log().find("left by an earlier run"), std::string::npos);
  EXPECT_EQ(leftovers(), kept);
  size_t logBefore = 0;

  // Started with low hard descriptor limits: as a plain user, whose limits
  // root raises where it has the right to (CAP_SYS_RESOURCE; some
  // containers withhold it from root); and with that right taken away,
  // when the run ends at once with the reason and fetches nothing.
  const bool mayRaise = prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1;
  struct Case {
    const char* what;
    std::string wrapper;
    bool installs;
  } cases[] = {
      {"9 descriptors", std::string("ulimit -n 9; ") + kAsPlainUser, mayRaise},
      {"11 descriptors", std::string("ulimit -n 11; ") + kAsPlainUser, mayRaise},
      {"13 descriptors", std::string("ulimit -n 13; ") + kAsPlainUser, mayRaise},
      {"9 descriptors that cannot be raised",
       "ulimit -n 9; exec /usr/bin/setpriv --bounding-set=-sys_resource --reuid=65534 --regid=65534 --clear-groups "
       "\"$@\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reinstallOld();
    logBefore = log().size();
    size_t requestsBefore = server_->requestedPaths().size();
    EXPECT_EQ(install(kAppExe, "NO", c.wrapper), c.installs ? 0 : 1) << log().substr(logBefore);
    std::string text = log().substr(logBefore);
    EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), c.installs ? "new\n" : "old\n") << text;
    if (!c.installs) {
      EXPECT_NE(text.find("kiv_updater cannot run: the descriptor limit is "), std::string::npos) << text;
      EXPECT_NE(text.find(", below the 64 descriptors this program needs"), std::string::npos) << text;
      EXPECT_EQ(server_->requestedPaths().size(), requestsBefore);
    }
  }

  // None of them left anything.
  EXPECT_EQ(leftovers(), kept);
  EXPECT_TRUE(exists("/tmp/elsewhere"));
  close(held);
}

TEST_F(KivUpdaterInstall, RootNeverOpensTheFilesAtTheUsersSettingsPaths) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  ASSERT_EQ(chown(kHome.c_str(), 65534, 65534), 0);
  // No system configuration: only what the user's files say could make
  // kivcommitter set-user-ID.
  unlink(kSystemConfig.c_str());
  const std::string config = kHome + "/Library/Kiv/config";
  const std::string defaults = config + "/user_defaults.plist";
  const std::string appConfigPath = config + "/app_config.plist";
  // A root-only file the links lead to, holding settings that would
  // matter.
  const std::string secret = "/etc/kiv/secret.plist";
  ASSERT_TRUE(writeFile(secret, appConfig("<key>HTTPTimeoutSeconds</key><real>1</real><key>runAsRoot</key><true/>"),
                        0600));
  auto link = [&](const std::string& at) { return symlink(secret.c_str(), at.c_str()) == 0; };
  auto fifo = [](const std::string& at) { return mkfifo(at.c_str(), 0644) == 0; };
  auto sparse = [](const std::string& at) { return writeFile(at, "<plist>") && truncate(at.c_str(), 1ll << 30) == 0; };
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> makeDefaults, makeConfig;
    const char* wrapper;
  } cases[] = {
      {"link and FIFO, set-user-ID run", link, fifo, kAsPlainUser},
      {"FIFO and sparse file, root with the user's environment", fifo, sparse, "exec \"$@\""},
      {"sparse file and link, set-user-ID run", sparse, link, kAsPlainUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reinstallOld();
    removeTree(kHome + "/Library");
    ASSERT_TRUE(makeFolders(config));
    ASSERT_TRUE(c.makeDefaults(defaults));
    ASSERT_TRUE(c.makeConfig(appConfigPath));
    ASSERT_EQ(run({"/bin/chown", "-hR", "65534:65534", kHome + "/Library"}).status, 0);
    Watch watch;
    for (const std::string& path : {secret, defaults, appConfigPath}) {
      struct stat st = statOf(path);
      if (!S_ISLNK(st.st_mode)) {
        ASSERT_TRUE(watch.add(path)) << path;
      }
    }
    auto begin = std::chrono::steady_clock::now();
    std::string transcript;
    const pid_t parent = startInstall(kAppExe, "NO", c.wrapper, {"HOME=" + kHome}, &transcript);
    EXPECT_EQ(finishInstall(parent, transcript), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    // kiv_updater stops the application, its parent, and is reaped here:
    // its peak, with its root run's.
    EXPECT_THAT(reaper_.peakResidentKiB(readTranscript(transcript).childPid),
                ::testing::Optional(::testing::Lt(256 * 1024)));  // KiB
    EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << log();
    EXPECT_EQ(watch.events(), "");
    // Nothing of root's in the user's home, and the link's settings had
    // no effect.
    EXPECT_EQ(run({"/usr/bin/find", kHome, "-user", "0", "-print"}).output, "");
    EXPECT_EQ(statOf(kAgent + "/Contents/Resources/kivcommitter").st_mode & 07777, 0755u);
  }
}

TEST_F(KivUpdaterInstall, OnlyRootsConfigurationDecidesWhichHelpersRunAsRoot) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  ASSERT_EQ(chown(kHome.c_str(), 65534, 65534), 0);
  const std::string both = appConfig("<key>runAsRoot</key><true/><key>autoUpdate</key><true/>");
  // The user's own configuration asks for both.
  ASSERT_TRUE(makeFolders(kHome + "/Library/Kiv/config"));
  ASSERT_TRUE(writeFile(kHome + "/Library/Kiv/config/app_config.plist", both));
  ASSERT_EQ(run({"/bin/chown", "-R", "65534:65534", kHome + "/Library"}).status, 0);
  const std::string kCommitter = kAgent + "/Contents/Resources/kivcommitter";
  struct Case {
    const char* what;
    std::function<void()> configure;
    mode_t committer, updater;
    const char* logged;
  } cases[] = {
      {"no system configuration", [] { unlink(kSystemConfig.c_str()); }, 0755, 0755, ""},
      {"a group-writable one", [&] { writeFile(kSystemConfig, both, 0664); }, 0755, 0755,
       "ignoring the configuration in /etc/kiv/app_config.plist: it is writable by group or others"},
      {"a user's one", [&] { writeFile(kSystemConfig, both); chown(kSystemConfig.c_str(), 65534, 65534); }, 0755,
       0755, "ignoring the configuration in /etc/kiv/app_config.plist: it is not owned by root"},
      {"a link to root's", [&] {
         writeFile("/etc/kiv/other.plist", both);
         unlink(kSystemConfig.c_str());
         symlink("/etc/kiv/other.plist", kSystemConfig.c_str());
       }, 0755, 0755, "ignoring the configuration in /etc/kiv/app_config.plist"},
      {"not a property list", [&] { unlink(kSystemConfig.c_str()); writeFile(kSystemConfig, "runAsRoot"); }, 0755,
       0755, "ignoring the configuration in /etc/kiv/app_config.plist"},
      {"root's, with autoUpdate only", [&] {
         unlink(kSystemConfig.c_str());
         writeFile(kSystemConfig, appConfig("<key>runAsRoot</key><false/><key>autoUpdate</key><true/>"));
       }, 0755, 04755, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reinstallOld();
    unlink(kMarker.c_str());
    c.configure();
    size_t logBefore = log().size();
    EXPECT_EQ(install(kAppExe, "YES", kAsPlainUser), 0) << log();
    std::string text = log().substr(logBefore);
    EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_EQ(statOf(kCommitter).st_mode & 07777, c.committer);
    EXPECT_EQ(statOf(kUpdater).st_mode & 07777, c.updater);
    for (const std::string& helper : {kBundle + "/Contents/Resources/retriever",
                                      kBundle + "/Contents/Resources/kivglacierrestorer",
                                      kBundle + "/Contents/Resources/kivs3glacierrestorer"}) {
      EXPECT_EQ(statOf(helper).st_mode & 07777, 04755u) << helper;
    }
    // The application is opened again, for the user, with the user's own
    // home.
    std::optional<std::string> launched = waitForMarker();
    ASSERT_TRUE(launched) << text;
    EXPECT_NE(launched->find("launched exe=" + kAppExe + " ruid=65534 euid=65534 "), std::string::npos) << *launched;
    EXPECT_NE(launched->find(" home=" + kHome + "\n"), std::string::npos) << *launched;
  }
}

TEST_F(KivUpdaterInstall, ArchivesThatReadAnotherWayAreRefusedBeforeAnythingIsWritten) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_TRUE(writeFile("/tmp/good.zip", archive("5.10")));
  // "hidden": after the end record, inside its comment, a whole second
  // archive (its entries, directory and end record, offsets as they lie in
  // the file) with 64 MiB of zeros. "stored": an entry stored in its
  // directory record and deflated in its local header, 64 MiB inflated.
  const std::string patch = R"PY(
import io, shutil, struct, sys, zlib, zipfile
kind, path = sys.argv[1], sys.argv[2]
good = bytearray(open('/tmp/good.zip', 'rb').read())
if kind == 'hidden':
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('Kiv.app/Contents/Resources/hidden', b'\0' * (64 << 20))
    hidden = bytearray(buf.getvalue())
    base = len(good)
    end = len(hidden) - 22
    cd_size, cd_offset = struct.unpack_from('<II', hidden, end + 12)
    at = cd_offset
    while at < cd_offset + cd_size:
        struct.pack_into('<I', hidden, at + 42, struct.unpack_from('<I', hidden, at + 42)[0] + base)
        at += 46 + sum(struct.unpack_from('<HHH', hidden, at + 28))
    struct.pack_into('<I', hidden, end + 16, cd_offset + base)
    struct.pack_into('<H', good, len(good) - 2, len(hidden))
    open(path, 'wb').write(good + hidden)
elif kind == 'stored':
    shutil.copy('/tmp/good.zip', path)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    bomb = compressor.compress(b'\0' * (64 << 20)) + compressor.flush()
    with zipfile.ZipFile(path, 'a') as z:
        z.writestr(zipfile.ZipInfo('Kiv.app/Contents/Resources/bomb'), bomb, zipfile.ZIP_STORED)
    data = bytearray(open(path, 'rb').read())
    at = data.find(b'PK\x03\x04Kiv.app/Contents/Resources/bomb'[:4])
    while at >= 0:
        n = struct.unpack_from('<H', data, at + 26)[0]
        if data[at + 30:at + 30 + n] == b'Kiv.app/Contents/Resources/bomb':
            struct.pack_into('<H', data, at + 8, 8)
        at = data.find(b'PK\x03\x04', at + 4)
    open(path, 'wb').write(data)
)PY";
  struct Case {
    const char* kind;
    const char* expected;
  } cases[] = {
      {"hidden", "does not begin at the start of the archive"},
      {"stored", "has another method or other flags in its local header"},
  };
  const std::string before = snapshotTree("/Applications");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string path = std::string("/tmp/") + c.kind + ".zip";
    RunResult made = run({"/usr/bin/python3", "-W", "ignore", "-c", patch, c.kind, path});
    ASSERT_EQ(made.status, 0) << made.output;
    std::string text = installServed(std::string("/") + c.kind + ".zip", *readFile(path), "5.10");
    EXPECT_NE(text.find("update failed: the archive entry"), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Not even the archive was saved in the private folder.
    EXPECT_EQ(text.find("saving"), std::string::npos) << text;
    EXPECT_EQ(text.find("unzipping"), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
  }
  RunResult leftovers = run({"/bin/sh", "-c", "ls -d /tmp/kiv_updater.* 2>/dev/null || true"});
  EXPECT_EQ(leftovers.output, "");
}

TEST_F(KivUpdaterInstall, TheBundlesOwnVersionDecidesAndAFeedOfManyEnclosuresIsReadInLinearTime) {
  KIV_RUN_IN_NAMESPACE();
  const std::string before = snapshotTree("/Applications");
  struct Case {
    const char* feedVersion;
    const char* bundleVersion;
    std::string expected;
  } cases[] = {
      // The feed's rule finds 5.9.0 newer than 5.9; the bundle is the same
      // release.
      {"5.9.0", "5.9.0", "the downloaded application (version 5.9.0) is not newer than the installed one (5.9)"},
      {"5.10", "5.10b1", "(\"5.10b1\") with that of the installed one (\"5.9\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleVersion);
    std::string text = installServed("/v.zip", archive(c.bundleVersion), c.feedVersion);
    EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
  }

  // Close to the feed's 4 MiB limit: 50,000 items with an enclosure each,
  // none newer, and a release-notes link.
  std::string feed =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>\n"
      "<item><sparkle:releaseNotesLink>https://n/notes.html</sparkle:releaseNotesLink></item>\n";
  for (int i = 0; i < 50000; ++i) {
    feed += "<item><enclosure url=\"https://x/" + std::to_string(i) + ".zip\" sparkle:version=\"5.8\"/></item>\n";
  }
  feed += "</channel></rss>\n";
  ASSERT_LT(feed.size(), 4u << 20);
  ASSERT_GT(feed.size(), 3u << 20);
  server_->serve("/download/kiv5.xml", FeedResponse{200, feed, {}});
  size_t logBefore = log().size();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install(kAppExe), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::string text = log().substr(logBefore);
  EXPECT_NE(text.find("update failed: the update feed offers version 5.8, which is not newer"), std::string::npos);
  EXPECT_EQ(snapshotTree("/Applications"), before);
}

// A plain user's terminal, as a shell gives one to a job: a
// pseudo-terminal whose other side is the controlling terminal of a
// session that user 65534 leads, in which `argv` (the installed
// application, which starts the update) runs with the terminal as its
// standard input, output and error. The leader passes a hang-up on to the
// terminal's foreground group, as a shell does.
volatile sig_atomic_t leadersTerminal = -1;

void passHangUpOn(int) {
  pid_t foreground = tcgetpgrp(leadersTerminal);
  if (foreground > 0) kill(-foreground, SIGHUP);
  _exit(0);
}

class UserTerminal {
 public:
  UserTerminal(std::vector<std::string> argv, std::vector<std::string> env) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || !ptsname(master_)) return;
    const std::string slaveName = ptsname(master_);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    leader_ = fork();
    if (leader_ != 0) return;
    // The test has threads: only async-signal-safe calls from here on.
    setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
    leadersTerminal = slave;
    struct sigaction hangUp {};
    hangUp.sa_handler = passHangUpOn;
    sigaction(SIGHUP, &hangUp, nullptr);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(121);
    }
    pid_t app = fork();
    if (app == 0) {
      signal(SIGHUP, SIG_DFL);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    while (waitpid(app, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ~UserTerminal() { closeTerminal(); }
  UserTerminal(const UserTerminal&) = delete;
  UserTerminal& operator=(const UserTerminal&) = delete;

  pid_t leader() const { return leader_; }
  // A character typed at the terminal.
  void type(char c) { EXPECT_EQ(write(master_, &c, 1), 1); }
  // The session's leader ends: the kernel hangs up the terminal's
  // foreground group.
  void hangUp() { kill(leader_, SIGKILL); }
  // The terminal window is closed.
  void closeTerminal() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  pid_t leader_ = -1;
};

TEST_F(KivUpdaterInstall, NoKeyOrHangUpOfTheUsersTerminalReachesARootProcess) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(chown(kHome.c_str(), 65534, 65534), 0);
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  ASSERT_TRUE(writeTestHooks({{"KIV_TEST_UPDATE_ENDPOINT", server_->origin()},
                              {"KIV_TEST_CA_FILE", server_->caFile()},
                              {"KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE", "/tmp/keys/public.pem"}}));
  UnzipGate gate;
  ASSERT_TRUE(gate.ready());
  enum class Point { kBeforeTheFetch, kDuringUnzip, kDuringTheCopy };
  const struct {
    const char* what;
    Point point;
  } points[] = {
      {"before the fetch", Point::kBeforeTheFetch},
      {"during unzip", Point::kDuringUnzip},
      {"during the copy", Point::kDuringTheCopy},
  };
  const struct {
    const char* what;
    std::function<void(UserTerminal&)> act;
  } actions[] = {
      {"^Z", [](UserTerminal& t) { t.type('\x1a'); }},
      {"^C", [](UserTerminal& t) { t.type('\x03'); }},
      {"^\\", [](UserTerminal& t) { t.type('\x1c'); }},
      {"hang-up", [](UserTerminal& t) { t.hangUp(); }},
      {"closing the terminal", [](UserTerminal& t) { t.closeTerminal(); }},
  };
  for (const auto& point : points) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(action.what) + " " + point.what);
      reinstallOld();
      gate.reset();
      if (point.point != Point::kDuringUnzip) gate.open();
      server_->hold(point.point == Point::kBeforeTheFetch);
      const size_t requestsBefore = server_->requestedPaths().size();
      int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(inotify_add_watch(watch, "/Applications", IN_CREATE), 0);
      const std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
      UserTerminal terminal({kAppExe, "--run", "--foreground-group", "--transcript", transcript, kUpdater,
                             "installupdate", "65534", "65534", "NO"},
                            {"HOME=" + kHome, "PATH=/usr/bin:/bin"});
      ASSERT_GT(terminal.leader(), 0);
      started_.push_back(terminal.leader());

      // At the point, the key or the hang-up; then no root process may be
      // stopped, and the run goes on to install the update.
      auto reached = [&] {
        switch (point.point) {
          case Point::kBeforeTheFetch:
            return server_->requestedPaths().size() > requestsBefore;
          case Point::kDuringUnzip:
            return !gate.started().empty();
          case Point::kDuringTheCopy: {
            alignas(inotify_event) char buf[4096];
            bool staging = false;
            for (ssize_t n; (n = read(watch, buf, sizeof(buf))) > 0;) {
              for (char* at = buf; at < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(at);
                if (e->len && std::string(e->name).rfind(".kiv_updater.", 0) == 0) staging = true;
                at += sizeof(inotify_event) + e->len;
              }
            }
            return staging;
          }
        }
        return false;
      };
      bool atPoint = false;
      for (int i = 0; i < 15000 && !atPoint && !readTranscript(transcript).exitStatus; ++i) {
        atPoint = reached();
        if (!atPoint) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(atPoint) << log();
      if (point.point == Point::kDuringUnzip && atPoint) {
        // unzip leads a session of its own, without a terminal, reading
        // nothing.
        pid_t unzip = gate.started()[0];
        const std::string id = std::to_string(unzip);
        EXPECT_EQ(gate.startedInfo(unzip), "session=" + id + " group=" + id + " terminal=0 stdin=/dev/null\n");
      }
      action.act(terminal);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(stoppedRootProcesses(), "");
      server_->hold(false);
      gate.open();
      close(watch);

      // The run ends within its bound. The install stops the application
      // that started it, which then leaves the updater to this test.
      pid_t updater = updaterOf(transcript);
      ASSERT_GT(updater, 0);
      std::optional<int> status;
      for (int i = 0; i < 6000 && !status; ++i) {
        status = readTranscript(transcript).exitStatus;
        char state = 0;
        int parent = 0;
        std::string stat = readFile("/proc/" + std::to_string(updater) + "/stat").value_or("");
        size_t paren = stat.rfind(')');
        if (!status && paren != std::string::npos &&
            sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == getpid()) {
          status = waitFor(updater);
        }
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(status, 0) << "the run did not end within a minute\n" << stoppedRootProcesses() << log();
      EXPECT_EQ(stoppedRootProcesses(), "");
      EXPECT_EQ(installedProblem(), "");
      EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << log();
      EXPECT_EQ(leftovers(), "");
    }
  }
}

// The helpers that are set-user-ID in the installed bundle, one per line,
// sorted.
std::string setIDEntries() {
  return run({"/bin/sh", "-c", "/usr/bin/find '" + kBundle + "' -perm /6000 -user 0 -print | LC_ALL=C sort"}).output +
         run({"/usr/bin/find", kBundle, "-perm", "/6000", "!", "-user", "0", "-print"}).output;
}

// How often `text` holds `part`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each "update failed: " line of `text` ends a run that found the new
// version installed by another or gave up waiting for the lock; empty
// when every one does.
std::string otherFailures(const std::string& text) {
  std::string others;
  for (size_t at = text.find("update failed: "); at != std::string::npos; at = text.find("update failed: ", at + 1)) {
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find("is not newer than the installed one") == std::string::npos &&
        line.find("another install of the application is under way") == std::string::npos) {
      others += line + "\n";
    }
  }
  return others;
}

TEST_F(KivUpdaterInstall, SimultaneousUpdatesOfSeveralUsersLeaveOneWholeBundleWithTheConfiguredHelpers) {
  KIV_RUN_IN_NAMESPACE();
  // Root's configuration: kiv_updater runs as root, kivcommitter not.
  ASSERT_TRUE(writeFile(kSystemConfig, appConfig("<key>autoUpdate</key><true/><key>runAsRoot</key><false/>")));
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  const std::string expectedSetID = kAgent + "/Contents/Resources/kiv_updater\n" + kBundle +
                                    "/Contents/Resources/kivglacierrestorer\n" + kBundle +
                                    "/Contents/Resources/kivs3glacierrestorer\n" + kBundle +
                                    "/Contents/Resources/retriever\n";
  UnzipGate gate;
  ASSERT_TRUE(gate.ready());
  const int users[] = {4242, 4242, 4343, 4444};
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reinstallOld();
    gate.reset();
    const std::string installedLine = "installed version 5.10 at " + kBundle;
    const std::string logBeforeRound = log();
    size_t logBefore = logBeforeRound.size();
    // Four updates at once, each started by its user through the installed
    // application; all are held at the start of their unzip and let go
    // together.
    std::vector<std::pair<pid_t, std::string>> runs;
    for (int user : users) {
      const std::string id = std::to_string(user);
      std::string transcript;
      pid_t parent = startInstall(kAppExe, "NO",
                                  "exec /usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$@\"",
                                  {}, &transcript);
      ASSERT_GT(parent, 0);
      runs.emplace_back(parent, transcript);
    }
    EXPECT_TRUE(gate.waitForStarted(4, 60)) << log().substr(logBefore);
    gate.open();
    for (const auto& [parent, transcript] : runs) EXPECT_EQ(finishInstall(parent, transcript), 0);

    const std::string all = log();
    std::string text = all.substr(logBefore);
    EXPECT_EQ(occurrences(all, installedLine) - occurrences(logBeforeRound, installedLine), 1u) << text;
    EXPECT_EQ(occurrences(all, "update failed: ") - occurrences(logBeforeRound, "update failed: "), 3u) << text;
    EXPECT_EQ(otherFailures(all), "") << text;
    // The new signed tree, with exactly the helpers root's configuration
    // names set-user-ID root.
    RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", "/tmp/build1/Kiv.app", kBundle});
    EXPECT_EQ(same.status, 0) << same.output;
    EXPECT_EQ(setIDEntries(), expectedSetID);
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(KivUpdaterInstall, AMoverAndAnUpdaterAtOnceLeaveOneWholeBundleWithTheConfiguredHelpers) {
  KIV_RUN_IN_NAMESPACE();
  // Every helper runs as root, as the mover makes them.
  ASSERT_TRUE(writeFile(kSystemConfig, appConfig("<key>autoUpdate</key><true/><key>runAsRoot</key><true/>")));
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  // The mover's own bundle: the same version, signed with the same key.
  const std::string source = "/tmp/src/Kiv.app";
  BundleSpec spec;
  spec.version = "5.10";
  spec.marker = "new";
  spec.withMover = true;
  ASSERT_TRUE(layOutAppBundle(source, spec));
  RunResult signing = run({builtProgram("tools/kiv_sign_bundle"), "--key", "/tmp/keys/key.pem", source});
  ASSERT_EQ(signing.status, 0) << signing.output;
  const std::string expectedSetID = kAgent + "/Contents/Resources/kiv_updater\n" + kAgent +
                                    "/Contents/Resources/kivcommitter\n" + kBundle +
                                    "/Contents/Resources/kivglacierrestorer\n" + kBundle +
                                    "/Contents/Resources/kivs3glacierrestorer\n" + kBundle +
                                    "/Contents/Resources/retriever\n";
  UnzipGate gate;
  ASSERT_TRUE(gate.ready());
  // The updater is let go from its unzip as the mover starts, and a little
  // after.
  for (int delay : {0, 10, 40}) {
    SCOPED_TRACE("unzip let go " + std::to_string(delay) + " ms after the mover started");
    reinstallOld();
    gate.reset();
    size_t logBefore = log().size();
    std::string transcript;
    pid_t updaterParent = startInstall(kAppExe, "NO", kAsPlainUser, {}, &transcript);
    ASSERT_TRUE(gate.waitForStarted(1, 60)) << log().substr(logBefore);
    const std::string moverTranscript = "/tmp/out/transcript" + std::to_string(++runs_);
    pid_t moverParent = start({source + "/Contents/MacOS/Kiv", "--run", "--raw", "--transcript", moverTranscript,
                               source + "/Contents/Resources/kiv_mover"},
                              {"HOME=" + kHome});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    gate.open();
    EXPECT_EQ(finishInstall(updaterParent, transcript), 0);
    waitFor(moverParent);

    // The mover installs (its version is not older than either); the
    // updater installs, or finds its version installed.
    Transcript mover = readTranscript(moverTranscript);
    ASSERT_TRUE(mover.rawStdout) << mover.text();
    ASSERT_EQ(mover.rawStdout->size(), 11u) << mover.text() << logText(kRootHome, "kiv_mover");
    EXPECT_EQ((*mover.rawStdout)[4], 1);
    std::string text = log().substr(logBefore);
    EXPECT_EQ(occurrences(text, "installed version 5.10 at " + kBundle) + occurrences(text, "update failed: "), 1u)
        << text;
    EXPECT_EQ(otherFailures(text), "") << text;
    // One of the two signed trees, whole, with the configured helpers.
    bool updaters = run({"/usr/bin/diff", "-r", "--no-dereference", "/tmp/build1/Kiv.app", kBundle}).status == 0;
    bool movers = run({"/usr/bin/diff", "-r", "--no-dereference", source, kBundle}).status == 0;
    EXPECT_TRUE(updaters || movers);
    EXPECT_EQ(setIDEntries(), expectedSetID);
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(KivUpdaterInstall, ToolsAndTheInstallLockHaveBoundsAndOnlyRootsLockFileCounts) {
  KIV_RUN_IN_NAMESPACE();
  server_->serve("/Kiv.zip", FeedResponse{200, archive("5.10"), {}});
  serveFeed("5.10", server_->origin() + "/Kiv.zip");
  reinstallOld();
  const std::string before = snapshotTree("/Applications");
  std::vector<std::string> env = environment();
  env.push_back("KIV_TEST_TOOL_TIME_LIMIT_SECONDS=2");
  env.push_back("KIV_TEST_INSTALL_LOCK_WAIT_SECONDS=2");

  // An unzip that never ends: stopped with everything it started, and
  // nothing is installed or left.
  {
    UnzipGate gate;
    ASSERT_TRUE(gate.ready());
    size_t logBefore = log().size();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(install(kAppExe, "NO", kAsPlainUser, env), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    std::string text = log().substr(logBefore);
    EXPECT_NE(text.find("update failed: /usr/bin/unzip did not end within 2 seconds and was stopped"),
              std::string::npos)
        << text;
    ASSERT_EQ(gate.started().size(), 1u);
    // Neither the stand-in nor the sleep it had started is left.
    pid_t unzip = gate.started()[0];
    std::string group;
    for (int i = 0; i < 200; ++i) {
      group = run({"/usr/bin/pgrep", "-g", std::to_string(unzip)}).output;
      if (group.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(group, "");
    EXPECT_EQ(snapshotTree("/Applications"), before);
    EXPECT_EQ(leftovers(), "");
  }

  // The lock held by another run: a clear error after the wait, nothing
  // installed; once it is free, the update is installed.
  ASSERT_TRUE(makeFolders("/run/kiv"));
  int held = open("/run/kiv/install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  size_t logBefore = log().size();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(install(kAppExe, "NO", kAsPlainUser, env), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  std::string text = log().substr(logBefore);
  EXPECT_NE(text.find("update failed: another install of the application is under way: gave up waiting for "
                      "/run/kiv/install.lock after 2 seconds"),
            std::string::npos)
      << text;
  EXPECT_EQ(snapshotTree("/Applications"), before);
  EXPECT_EQ(leftovers(), "");
  close(held);

  // A lock file or folder another user could change (and so hold, or
  // take) is refused.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> undo;
    const char* expected;
  } cases[] = {
      {"a file of a user's", [] { chown("/run/kiv/install.lock", 65534, 65534); },
       [] { chown("/run/kiv/install.lock", 0, 0); }, "refusing to lock the install with /run/kiv/install.lock"},
      {"a file others may write", [] { chmod("/run/kiv/install.lock", 0666); },
       [] { chmod("/run/kiv/install.lock", 0600); }, "refusing to lock the install with /run/kiv/install.lock"},
      {"a folder others may write", [] { chmod("/run/kiv", 0777); }, [] { chmod("/run/kiv", 0755); },
       "refusing to lock the install with /run/kiv"},
      {"a link to a folder of a user's",
       [] {
         rename("/run/kiv", "/run/kiv.real");
         makeFolders("/tmp/user-lock");
         chown("/tmp/user-lock", 65534, 65534);
         symlink("/tmp/user-lock", "/run/kiv");
       },
       [] {
         unlink("/run/kiv");
         rename("/run/kiv.real", "/run/kiv");
       },
       "failed to open /run/kiv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    logBefore = log().size();
    EXPECT_EQ(install(kAppExe, "NO", kAsPlainUser, env), 0);
    c.undo();
    text = log().substr(logBefore);
    EXPECT_NE(text.find("update failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(snapshotTree("/Applications"), before);
  }
  EXPECT_FALSE(exists("/tmp/user-lock/install.lock"));

  EXPECT_EQ(install(kAppExe, "NO", kAsPlainUser, env), 0);
  EXPECT_EQ(readFile(kBundle + "/Contents/Resources/version.txt"), "new\n") << log();
  EXPECT_EQ(leftovers(), "");
}

}  // namespace

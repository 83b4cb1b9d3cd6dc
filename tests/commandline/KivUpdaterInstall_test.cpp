// "installupdate" through the real program inside a private namespace: a
// loopback HTTPS feed, archives made with zip from fixture bundles signed
// with a throwaway key, and the installed bundle on a tmpfs /Applications.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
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
  // `wrapper` (a shell script given the parent's command line as "$@")
  // starts the parent, `extraEnv` is added to the environment.
  int install(const std::string& parent, const std::string& launch = "YES", const std::string& wrapper = "",
              const std::vector<std::string>& extraEnv = {}) {
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    std::vector<std::string> argv = {parent, "--run", "--transcript", transcript, kUpdater, "installupdate", "65534",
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
    pid_t parentPid = start(argv, env);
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
    // The installed 5.9 bundle, its updater set-user-ID root as an
    // installed system has it, and no log folder yet.
    removeTree(kBundle);
    BundleSpec installed;
    ASSERT_TRUE(layOutAppBundle(kBundle, installed));
    ASSERT_EQ(chown(kUpdater.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(kUpdater.c_str(), 04755), 0);
    removeTree(kHome + "/Library/Logs");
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
    // What it made under the caller's umask 000: the log folders (owner-only
    // whatever the umask; the log file itself gets the log's own fixed
    // mode), and the installed tree.
    struct stat st = statOf(kHome + "/Library/Logs");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    st = statOf(kHome + "/Library/Logs/kiv_updater");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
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
    at = data.find(b'PK\x01\x02')
    while at >= 0:
        n = struct.unpack_from('<H', data, at + 28)[0]
        if data[at + 46:at + 46 + n] == b'Kiv.app/Contents/Resources/huge':
            struct.pack_into('<I', data, at + 24, 3 << 30)
        at = data.find(b'PK\x01\x02', at + 4)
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
    std::string served = "/refused" + std::to_string(++n) + ".zip";
    server_->serve(served, FeedResponse{200, c.zip, {}});
    serveFeed("5.10", server_->origin() + served);
    size_t logBefore = log().size();
    EXPECT_EQ(install(kAppExe), 0);
    std::string text = log().substr(logBefore);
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

}  // namespace

// kiv_mover through the real program inside a private namespace: a signed
// source bundle with its fake application as the parent, the installed
// bundle on a tmpfs /Applications, and the 11-byte result record.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "commandline/support/Fixtures.h"
#include "commandline/support/Namespace.h"
#include "commandline/support/SystemLogReceiver.h"
#include "keelson/io/BooleanIO.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "commandline/lib/KivMover.h"

using namespace fixtures;

namespace {

// The paths are absolute and fixed, so tests that use them start with KIV_RUN_IN_NAMESPACE. The
// mover installs to kInstalled from the bundle it is started in, and kSourceExe is the parent it
// expects.
const std::string kInstalled = "/Applications/Kiv.app";
const std::string kSource = "/tmp/src/Kiv.app";
const std::string kSourceExe = kSource + "/Contents/MacOS/Kiv";
const std::string kSourceMover = kSource + "/Contents/Resources/kiv_mover";
// Starts with a slash because it is appended to a bundle path. The folder name holds a space, so
// commands are given as argument lists and not as one shell line.
const std::string kAgentPart = "/Contents/Library/LoginItems/Kiv Agent.app";
const std::string kHome = "/tmp/home";

// SetUp lays out an unsigned source bundle. A test then makes its changes, calls sign() and starts
// the mover with runMover(). The order matters: a change made after sign() is one the mover has to
// refuse.
class KivMoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace nothing is laid out, since these paths would then be the machine's
    // own. A test that works in memory alone, such as the one on error codes, runs without any of
    // it.
    if (!nstest::insideNamespace()) return;
    ASSERT_TRUE(makeFolders(kHome));
    ASSERT_TRUE(makeFolders("/tmp/out"));
    ASSERT_TRUE(makeFolders("/tmp/keys"));
    // A new key pair for each test. sign() uses the private half, and the mover learns the public
    // half through the environment variable that runMover() sets.
    ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", "/tmp/keys/key.pem"}).status, 0);
    ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", "/tmp/keys/key.pem", "-pubout", "-out", "/tmp/keys/public.pem"}).status, 0);
    BundleSpec source;
    // Newer than the 5.9 that installOld() leaves in place, so by default the version check lets
    // the install through. The marker ends up in version.txt as "new\n", which is how tests tell
    // the bundles apart.
    source.version = "6.0";
    source.marker = "new";
    source.withMover = true;
    ASSERT_TRUE(layOutAppBundle(kSource, source));
  }

  void TearDown() override {
    // Every process is signalled before the first wait, so none of them goes on running while
    // another is being waited for.
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (pid_t pid : started_) waitForExit(pid);
  }

  // Call it after the last change that the signature should cover. Tests that sign the same source
  // again remove _CodeSignature first.
  void sign() {
    RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--key", "/tmp/keys/key.pem", kSource});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Keeps the default version, 5.9, and sets only the marker, so version.txt reads "old\n".
  // installedProblem() relies on that text.
  void installOld() {
    BundleSpec old;
    old.marker = "old";
    ASSERT_TRUE(layOutAppBundle(kInstalled, old));
  }

  pid_t startRunning(const std::string& exe) {
    pid_t pid = start({exe, "--sleep"});
    // Between fork and exec the child still shows the test's own executable. Returning earlier
    // could let the mover walk the processes before this one can be recognised by its path.
    EXPECT_TRUE(waitUntilRunning(pid, exe));
    // Recorded even if the wait above failed, so TearDown still ends the process.
    started_.push_back(pid);
    return pid;
  }

  // The parent program starts the mover and writes down what it saw. The status checked here is
  // the parent's; the mover's own is in the transcript's exitStatus. The number in the file name
  // keeps a run from reading the transcript of an earlier one.
  Transcript runMover(const std::string& parent = kSourceExe) {
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    RunResult r = run({parent, "--run", "--raw", "--transcript", transcript, kSourceMover},
                      {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem"});
    EXPECT_EQ(r.status, 0) << r.output;
    return readTranscript(transcript);
  }

  std::vector<pid_t> started_;
  int runs_ = 0;
};

// A child of the test that has not ended (a killed one not yet waited for
// is a zombie, which kill(pid, 0) would still find).
bool running(pid_t pid) {
  int status = 0;
  // With WNOHANG the result is 0 while the child lives, its pid once it has ended, and -1 if there
  // is no such child. Seeing the end also reaps the child, so a later waitForExit() would have
  // nothing left to collect.
  return waitpid(pid, &status, WNOHANG) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, not its target. If it fails, the zeroed struct gives mode 0,
  // which matches none of the modes the tests expect. The mask 07777 keeps the setuid bit, so
  // 04755 and 0755 stay distinct.
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(KivMoverTest, InstallsItsSignedBundleAndAnswersWithElevenBytes) {
  KIV_RUN_IN_NAMESPACE();
  sign();
  installOld();
  pid_t installedApp = startRunning(kInstalled + "/Contents/MacOS/Kiv");
  // Runs the same executable as the mover's parent but is a separate process, so its survival
  // can't be put down to the parent being spared.
  pid_t otherCopy = startRunning(kSourceExe);
  pid_t agent = startRunning(kInstalled + kAgentPart + "/Contents/MacOS/Kiv Agent");

  Transcript t = runMover();
  // The parent itself was spared and saw the mover to its end.
  EXPECT_EQ(t.exitStatus, 0) << t.text();
  ASSERT_TRUE(t.rawStdout) << t.text();
  std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  uint32_t pid = static_cast<uint32_t>(t.childPid);
  // The pid comes first, highest byte first: 0x1234 gives 0, 0, 0x12, 0x34, since i = 2 shifts by
  // 8 and i = 3 by 0. The 1 after it stands for success.
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<uint8_t>(pid >> (24 - 8 * i));
  EXPECT_EQ(*t.rawStdout, expected);

  // 128 plus the signal number, so 137. The test itself sends SIGKILL only in TearDown, so the
  // signal seen here came from the mover's run.
  EXPECT_EQ(waitForExit(installedApp), 128 + SIGKILL);
  // A copy running from the source bundle, below a folder any user may
  // write to, is not taken for the application and keeps running.
  EXPECT_TRUE(running(otherCopy));
  EXPECT_EQ(waitForExit(agent), 128 + SIGKILL);

  // diff compares contents and link targets but not owners or modes, which is why the find and
  // modeOf checks follow.
  RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", kSource, kInstalled});
  EXPECT_EQ(same.status, 0) << same.output;
  // Prints each entry whose user or group is not root, or that group or others may write to. Links
  // are left out of the permission part because Linux shows them all as 0777. Empty output means
  // that nothing broke the rule.
  RunResult owners = run({"/usr/bin/find", kInstalled, "(", "!", "-user", "0", "-o", "!", "-group", "0", "-o", "(",
                          "!", "-type", "l", "-perm", "/022", ")", ")", "-print"});
  EXPECT_EQ(owners.output, "");
  for (const std::string& helper :
       {kInstalled + kAgentPart + "/Contents/Resources/kiv_updater",
        kInstalled + kAgentPart + "/Contents/Resources/kivcommitter", kInstalled + "/Contents/Resources/retriever",
        kInstalled + "/Contents/Resources/kivglacierrestorer", kInstalled + "/Contents/Resources/kivs3glacierrestorer"}) {
    SCOPED_TRACE(helper);
    // Setuid plus 0755. The source's retriever is still a plain 0755 at the end of the test, so
    // the bit is set by the install and not copied along.
    EXPECT_EQ(modeOf(helper), 04755u);
  }
  // Nothing else is left in /Applications, and the source is as it was.
  RunResult listing = run({"/bin/ls", "-A", "/Applications"});
  EXPECT_EQ(listing.output, "Kiv.app\n");
  EXPECT_EQ(modeOf(kSource + "/Contents/Resources/retriever"), 0755u);
}

TEST_F(KivMoverTest, WithNothingInstalledTheCopyHappensAtOnce) {
  KIV_RUN_IN_NAMESPACE();
  sign();
  // Without installOld() there is no installed version to compare with and no bundle to replace,
  // and neither may count as an error.
  Transcript t = runMover();
  ASSERT_TRUE(t.rawStdout) << t.text();
  MoverRecord record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_TRUE(record.success) << record.description.value_or("");
  EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n");
}

TEST_F(KivMoverTest, RefusalsLeaveTheInstalledBundleAndItsProcessesAlone) {
  KIV_RUN_IN_NAMESPACE();
  installOld();  // version 5.9
  ASSERT_TRUE(makeFolders("/tmp/elsewhere"));
  ASSERT_TRUE(copyFile(builtProgram("tools/kiv_fake_app"), "/tmp/elsewhere/Kiv", 0755));
  const std::string sourcePlist = kSource + "/Contents/Info.plist";
  struct Case {
    const char* what;
    // Edits made here are covered by the signature, so the version case reaches the version check.
    // Those in `change` come after signing and break it. A null function means there is nothing to
    // do.
    std::function<void()> beforeSigning;
    bool sign;
    std::function<void()> change;
    std::string parent;
    std::string domain;
    std::string expected;
  } cases[] = {
      {"unsigned", nullptr, false, nullptr, kSourceExe, "CodeSignatureErrorDomain", "is not signed"},
      {"changed after signing", nullptr, true,
       [] { writeFile(kSource + "/Contents/Resources/version.txt", "evil\n"); }, kSourceExe,
       "CodeSignatureErrorDomain", "differs from the signed bundle"},
      {"wrong parent", nullptr, true, nullptr, "/tmp/elsewhere/Kiv", "KivMoverErrorDomain",
       "wrong parent exe /tmp/elsewhere/Kiv (expected " + kSourceExe + ")"},
      {"signed but older than the installed one",
       [&] { writeFile(sourcePlist, infoPlist("com.pallwicksoftware.Kiv", "5.8.9")); }, true, nullptr, kSourceExe,
       "KivMoverErrorDomain", "the application to install (version 5.8.9) is older than the installed one (version 5.9)"},
  };
  pid_t installedApp = startRunning(kInstalled + "/Contents/MacOS/Kiv");
  pid_t agent = startRunning(kInstalled + kAgentPart + "/Contents/MacOS/Kiv Agent");
  // Taken once, before the loop. Each case is held against this same state, and the two processes
  // above have to outlive all of the cases.
  const std::string before = snapshotTree("/Applications");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before: a signature left behind would make the unsigned case signed, and the
    // plist may still carry another version.
    removeTree(kSource + "/Contents/_CodeSignature");
    writeFile(sourcePlist, infoPlist("com.pallwicksoftware.Kiv", "6.0"));
    if (c.beforeSigning) c.beforeSigning();
    if (c.sign) sign();
    if (c.change) c.change();
    Transcript t = runMover(c.parent);
    // A refusal is not a failed exit. The mover ends with 0 either way, and only the record tells
    // whether it installed.
    EXPECT_EQ(t.exitStatus, 0) << t.text();
    ASSERT_TRUE(t.rawStdout) << t.text();
    MoverRecord record = parseMoverRecord(*t.rawStdout);
    ASSERT_TRUE(record.parsed);
    EXPECT_EQ(record.pid, t.childPid);
    EXPECT_FALSE(record.success);
    EXPECT_EQ(record.domain, c.domain);
    EXPECT_EQ(record.code, -1);
    EXPECT_NE(record.description.value_or("").find(c.expected), std::string::npos) << record.description.value_or("");
    EXPECT_EQ(snapshotTree("/Applications"), before);
    // Nothing is stopped for a bundle that is not installed.
    EXPECT_TRUE(running(installedApp));
    EXPECT_TRUE(running(agent));
    // Takes back the edit of the "changed after signing" case, so later cases sign and offer the
    // normal content.
    writeFile(kSource + "/Contents/Resources/version.txt", "new\n");
  }
}

// The mover's file lies in the user's bundle, so its owner names it: a
// hard link of another name there runs the very mover, which still logs in
// root's folder of its own name and tags its records with that name.
TEST_F(KivMoverTest, StartedThroughALinkOfAnotherNameItLogsUnderItsOwnName) {
  KIV_RUN_IN_NAMESPACE();
  // Set up before the mover starts, so that its first records are received too.
  SystemLogReceiver systemLog;
  ASSERT_EQ(systemLog.failure(), "");
  const std::string link = kSource + "/Contents/Resources/kiv_updater";
  ASSERT_EQ(::link(kSourceMover.c_str(), link.c_str()), 0);
  // Signed after the link is made, so the extra name belongs to the signed bundle. Otherwise the
  // run would be refused for a file the bundle does not list.
  sign();
  // runMover() starts kSourceMover, so the run through the link is spelled out here.
  RunResult r = run({kSourceExe, "--run", "--raw", "--transcript", "/tmp/out/transcript", link},
                    {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem"});
  ASSERT_EQ(r.status, 0) << r.output;
  Transcript t = readTranscript("/tmp/out/transcript");
  ASSERT_TRUE(t.rawStdout) << t.text();
  MoverRecord record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_TRUE(record.success) << record.description.value_or("");

  const std::string logs = std::string(kRootHome) + "/Library/Logs";
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(logs)) folders.push_back(e.path().filename().string());
  // The whole list is compared, so a second folder named after the link, kiv_updater, would fail
  // the test as well.
  EXPECT_EQ(folders, std::vector<std::string>{"kiv_mover"});
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs + "/kiv_mover")) {
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    // The space after the name rules out longer names that merely begin with kiv_mover.
    EXPECT_EQ(e.path().filename().string().rfind("kiv_mover ", 0), 0u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1u);
  EXPECT_NE(logText(kRootHome, "kiv_mover").find("] " + link + " started from " + kSource + "/Contents/Resources\n"),
            std::string::npos);

  std::vector<SystemLogReceiver::Record> records = systemLog.records();
  ASSERT_FALSE(records.empty());
  std::vector<std::string> messages;
  for (const SystemLogReceiver::Record& r : records) {
    EXPECT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.tag, "kiv_mover") << r.raw;
    messages.push_back(r.message);
  }
  // Argument 0 as the parent gave it, and the install's own records.
  EXPECT_NE(std::find(messages.begin(), messages.end(), link), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "copying " + kSource + " to " + kInstalled), messages.end());
}

// The size of a tree as du counts it (allocated bytes).
uint64_t allocatedBytes(const std::string& path) {
  // -B1 makes du count in single bytes. Its line is the number, a tab and the path, and stoull
  // stops at the tab.
  RunResult du = run({"/usr/bin/du", "-s", "-B1", path});
  return std::stoull(du.output);
}

TEST_F(KivMoverTest, SizesAreCheckedBeforeAnythingIsWrittenAndHolesStayHoles) {
  KIV_RUN_IN_NAMESPACE();
  installOld();
  pid_t installedApp = startRunning(kInstalled + "/Contents/MacOS/Kiv");
  // Room in /Applications for a copy of the bundle as it is and 4 MiB more.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs("/Applications", &vfs), 0);
  // f_blocks and f_bfree are counted in units of f_frsize, so this is the number of bytes in use
  // on the tmpfs.
  uint64_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  // The limit counts what is there already, the source as it stands and 4 MiB. The 8 MiB blob
  // added below then leaves the copy about 4 MiB short, while the bundle without it fits.
  std::string size = "size=" + std::to_string(used + allocatedBytes(kSource) + 4 * 1024 * 1024);
  // A remount changes the limit and keeps the contents, so the old bundle and the process running
  // from it stay as they were.
  ASSERT_EQ(mount("tmpfs", "/Applications", nullptr, MS_REMOUNT, size.c_str()), 0);
  const std::string before = snapshotTree("/Applications");

  // 8 MiB of real data do not fit: refused before the copy starts.
  const std::string blob = kSource + "/Contents/Resources/blob";
  ASSERT_TRUE(writeFile(blob, std::string(8 * 1024 * 1024, 'x')));
  sign();
  struct stat applications {};
  // Adding or removing an entry changes the folder's modification time even if the listing ends up
  // the same, so the time shows what a snapshot taken afterwards could not.
  ASSERT_EQ(stat("/Applications", &applications), 0);
  Transcript t = runMover();
  ASSERT_TRUE(t.rawStdout) << t.text();
  MoverRecord record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_FALSE(record.success);
  EXPECT_EQ(record.domain, "UnixErrorDomain");
  EXPECT_EQ(record.code, ENOSPC);
  EXPECT_NE(record.description.value_or("").find("not enough free space in /Applications"), std::string::npos)
      << record.description.value_or("");
  EXPECT_EQ(snapshotTree("/Applications"), before);
  // Not even a staging folder was made and removed again.
  struct stat after {};
  ASSERT_EQ(stat("/Applications", &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, applications.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, applications.st_mtim.tv_nsec);
  EXPECT_TRUE(running(installedApp));

  // A sparse file of 512 MiB takes no room as a copy either.
  ASSERT_EQ(unlink(blob.c_str()), 0);
  const std::string sparse = kSource + "/Contents/Resources/sparse";
  ASSERT_TRUE(writeFile(sparse, "start"));
  // Extends the file with a hole. With "end" written at 300 MiB below, there are two small pieces
  // of data with a hole between them and another up to 512 MiB. A copy that wrote the holes out
  // could not fit in the room left.
  ASSERT_EQ(truncate(sparse.c_str(), 512 * 1024 * 1024), 0);
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "end", 3, 300 * 1024 * 1024), 3);
    close(fd);
  }
  // The signature made above covers the blob, which is gone, and not the sparse file, so the
  // bundle is signed afresh.
  removeTree(kSource + "/Contents/_CodeSignature");
  sign();
  t = runMover();
  ASSERT_TRUE(t.rawStdout) << t.text();
  record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_TRUE(record.success) << record.description.value_or("");
  struct stat st {};
  ASSERT_EQ(lstat((kInstalled + "/Contents/Resources/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512 * 1024 * 1024);
  // st_size is the length and st_blocks the room taken, in units of 512 bytes. Full length with
  // less than 1 MiB allocated shows that the holes were kept.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1024u * 1024u);
  // The data around the hole came along (the signature check of the copy
  // compared every byte).
  EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n");
  // The same process that the refused run left alone is stopped now that an install goes through.
  EXPECT_EQ(waitForExit(installedApp), 128 + SIGKILL);
}

// A plain user (65534) who exchanges two folders with
// renameat2(RENAME_EXCHANGE) the first time one of the watched entries is
// opened: a folder itself (name "") or a name inside it.
class Swapper {
 public:
  // inotify reports the opening of a watched folder itself without a name, and that of an entry
  // inside it with the entry's name. Give each watch its own folder: two on the same one would
  // share a descriptor, and the later name would replace the earlier.
  struct Watch {
    std::string folder;
    std::string name;
  };

  // Forks the child that will do the swap and returns true only once its watches are in place, so
  // the mover must be started after this. The child sends 'r' when ready; if it fails before that,
  // the pipe closes and the read returns 0.
  bool start(const std::vector<Watch>& watches, const std::string& a, const std::string& b) {
    int ready[2], result[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(result[0]);
      char outcome = 'e';
      // Groups first and the user id last, because without root's user id the process could no
      // longer change the others. If a step fails, the outcome stays 'e' and no 'r' is sent.
      if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
        outcome = watchAndSwap(watches, a, b, ready[1]);
      }
      (void)!write(result[1], &outcome, 1);
      // Leaves without running the exit handlers or flushing the buffers that the child inherited
      // from the test program.
      _exit(0);
    }
    // The parent has to give up its own write ends, or its reads would not see the end of the pipe
    // when the child dies and would block.
    close(ready[1]);
    close(result[1]);
    result_ = result[0];
    char c = 0;
    bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
    return ok;
  }

  // 's' swapped, 'f' the exchange failed, 't' nothing was opened in time.
  char finish() {
    struct pollfd p {result_, POLLIN, 0};
    char c = 't';
    // The mover has ended by now, so one second is enough for a swap that took place to be
    // reported. On a timeout c stays 't'; a pipe that closed without a byte gives 'e'.
    if (poll(&p, 1, 1000) == 1 && read(result_, &c, 1) != 1) c = 'e';
    close(result_);
    // The child may still be waiting for an event, for up to 60 seconds, so it is ended here. If
    // it has ended already it is an unreaped zombie, and the pid is still its own.
    kill(pid_, SIGKILL);
    waitForExit(pid_);
    return c;
  }

 private:
  static char watchAndSwap(const std::vector<Watch>& watches, const std::string& a, const std::string& b,
                           int ready) {
    int in = inotify_init1(IN_CLOEXEC);
    std::map<int, std::string> names;
    for (const Watch& w : watches) {
      int wd = inotify_add_watch(in, w.folder.c_str(), IN_OPEN);
      if (wd < 0) return 'e';
      names[wd] = w.name;
    }
    (void)!write(ready, "r", 1);
    close(ready);
    // The bytes are read as inotify_event structs, so the buffer needs their alignment. One read
    // can return several events.
    alignas(inotify_event) char buf[4096];
    struct pollfd p {in, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1) {
      ssize_t n = read(in, buf, sizeof(buf));
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        std::string name = e->len ? std::string(e->name) : std::string();
        // count() comes first because names[...] would add an empty name for an unknown
        // descriptor, and a nameless event such as a queue overflow would then match.
        if (names.count(e->wd) && names[e->wd] == name) {
          // The exchange is atomic, so both paths exist at every moment and the mover can't
          // stumble over a gap. Returning here limits it to one swap.
          return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 's' : 'f';
        }
        // Events vary in length: len counts the name with its padding and is 0 for the folder
        // itself. With a 16-byte header, "kiv_mover" padded to 16 gives a step of 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return 't';
  }

  pid_t pid_ = -1;
  int result_ = -1;
};

TEST_F(KivMoverTest, ASwapOfTheSourceFolderDuringTheRunInstallsTheCheckedBundleOrNothing) {
  KIV_RUN_IN_NAMESPACE();
  const std::string older = "/tmp/older/Kiv.app";
  // The plain user's own application: an install that walks the processes
  // while the path still matters would read its Info.plist.
  const std::string watchApp = "/tmp/user/Watch.app";
  ASSERT_TRUE(makeFolders(watchApp + "/Contents/MacOS"));
  ASSERT_TRUE(writeFile(watchApp + "/Contents/Info.plist", infoPlist("com.example.watch", "1.0")));
  ASSERT_TRUE(copyFile(builtProgram("tools/kiv_fake_app"), watchApp + "/Contents/MacOS/Watch", 0755));
  ASSERT_EQ(run({"/bin/chown", "-R", "65534:65534", "/tmp/user"}).status, 0);
  pid_t watcher = start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                         watchApp + "/Contents/MacOS/Watch", "--sleep"});
  ASSERT_TRUE(waitUntilRunning(watcher, watchApp + "/Contents/MacOS/Watch"));
  started_.push_back(watcher);

  struct Case {
    const char* when;
    std::vector<Swapper::Watch> watches;
  } cases[] = {
      {"as kiv_mover starts", {{kSource + "/Contents/Resources", "kiv_mover"}}},
      {"once the source is opened or the processes are walked",
       {{kSource, ""}, {watchApp + "/Contents", "Info.plist"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // An administrator installs 6.0 from a folder the user can write; the
    // user keeps an older release, validly signed, at hand.
    removeTree(kInstalled);
    // After a swap each path holds the other bundle, so both trees are removed and laid out again
    // for each case.
    removeTree("/tmp/src");
    removeTree("/tmp/older");
    BundleSpec installed;
    installed.version = "5.0";
    installed.marker = "installed";
    ASSERT_TRUE(layOutAppBundle(kInstalled, installed));
    BundleSpec fresh;
    fresh.version = "6.0";
    fresh.marker = "new";
    fresh.withMover = true;
    ASSERT_TRUE(layOutAppBundle(kSource, fresh));
    sign();
    BundleSpec old;
    // Between the installed 5.0 and the fresh 6.0, and signed with the same key. Neither the
    // version check nor the signature would refuse this bundle, so only holding on to the bundle
    // that was checked keeps it out.
    old.version = "5.9";
    old.marker = "older";
    old.withMover = true;
    ASSERT_TRUE(layOutAppBundle(older, old));
    RunResult signedOld = run({builtProgram("tools/kiv_sign_bundle"), "--key", "/tmp/keys/key.pem", older});
    ASSERT_EQ(signedOld.status, 0) << signedOld.output;
    // Includes the parent folders, because a rename needs write access to both of them. It comes
    // after signing, once root has written all the files.
    ASSERT_EQ(run({"/bin/chown", "-R", "65534:65534", "/tmp/src", "/tmp/older"}).status, 0);
    const std::string before = snapshotTree("/Applications");

    Swapper swapper;
    ASSERT_TRUE(swapper.start(c.watches, kSource, older));
    Transcript t = runMover();
    char outcome = swapper.finish();
    // Without a swap the checks below would pass and prove nothing, so a run in which the watch
    // did not fire counts as a failure.
    EXPECT_EQ(outcome, 's') << "the swap did not happen";
    ASSERT_TRUE(t.rawStdout) << t.text();
    MoverRecord record = parseMoverRecord(*t.rawStdout);
    ASSERT_TRUE(record.parsed);
    std::optional<std::string> marker = readFile(kInstalled + "/Contents/Resources/version.txt");
    // Two endings are right: the 6.0 that was checked is installed, or the run is refused and the
    // 5.0 is untouched. The older bundle must not appear in either.
    EXPECT_NE(marker, "older\n");
    if (record.success) {
      EXPECT_EQ(marker, "new\n");
    } else {
      EXPECT_EQ(snapshotTree("/Applications"), before) << record.description.value_or("");
    }
  }
}

// The mover's refusal record of the current source bundle, once it has ended.
MoverRecord refusalOf(const Transcript& t) {
  EXPECT_EQ(t.exitStatus, 0) << t.text();
  EXPECT_TRUE(t.rawStdout) << t.text();
  // With no output an empty vector is parsed, so the failure shows up as an unparsed record and
  // the empty optional is not dereferenced.
  MoverRecord record = parseMoverRecord(t.rawStdout.value_or(std::vector<uint8_t>{}));
  EXPECT_TRUE(record.parsed) << t.text();
  EXPECT_FALSE(record.success);
  return record;
}

TEST_F(KivMoverTest, HugeSparseFilesAndDeepTreesAreRefusedWithinSeconds) {
  KIV_RUN_IN_NAMESPACE();
  installOld();
  pid_t installedApp = startRunning(kInstalled + "/Contents/MacOS/Kiv");
  const std::string before = snapshotTree("/Applications");
  const std::string resources = kSource + "/Contents/Resources";

  // A signed file grown to 8 TiB of holes, and an unsigned one of 8 TiB:
  // compared by size with the manifest, neither is read.
  sign();
  const uint64_t kEightTiB = 8ull << 40;
  // Grown after signing, so the manifest still has the small size. Reading 8 TiB, even of zeros,
  // would far exceed the time allowed below.
  ASSERT_EQ(truncate((resources + "/version.txt").c_str(), static_cast<off_t>(kEightTiB)), 0);
  auto started = std::chrono::steady_clock::now();
  MoverRecord record = refusalOf(runMover());
  EXPECT_EQ(record.domain, "CodeSignatureErrorDomain");
  EXPECT_NE(record.description.value_or("").find("Contents/Resources/version.txt differs from the signed bundle"),
            std::string::npos)
      << record.description.value_or("");
  // Puts back the very bytes that were signed, so the signature holds again and the unsigned file
  // is the one thing left to refuse.
  ASSERT_TRUE(writeFile(resources + "/version.txt", "new\n"));
  ASSERT_TRUE(writeFile(resources + "/huge", ""));
  ASSERT_EQ(truncate((resources + "/huge").c_str(), static_cast<off_t>(kEightTiB)), 0);
  record = refusalOf(runMover());
  EXPECT_NE(record.description.value_or("").find("Contents/Resources/huge is not part of the signed bundle"),
            std::string::npos)
      << record.description.value_or("");
  // Removed so that the last run has only the depth of the tree to object to.
  ASSERT_EQ(unlink((resources + "/huge").c_str()), 0);
  // Each run pauses 2 seconds before it ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // A source tree 30,000 folders deep (beyond PATH_MAX, so made through
  // descriptors) ends the mover with a refusal, not a crash.
  int fd = open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Opens the child before closing its parent, so at most two of these descriptors are open at
  // once. The full path would be some 60,000 characters, against a PATH_MAX of 4096.
  for (int i = 0; i < 30000; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  close(fd);
  started = std::chrono::steady_clock::now();
  record = refusalOf(runMover());
  // The deep folders are not in the signature either, yet the error is the walk's ELOOP and not
  // one of the signature's: the walk ends at its bound before any verdict on the contents.
  EXPECT_EQ(record.domain, "UnixErrorDomain");
  EXPECT_EQ(record.code, ELOOP);
  EXPECT_NE(record.description.value_or("").find("more than 256 levels deep"), std::string::npos)
      << record.description.value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  EXPECT_EQ(snapshotTree("/Applications"), before);
  EXPECT_TRUE(running(installedApp));
}

TEST_F(KivMoverTest, VersionsMustBePlainDottedNumbersOnBothSides) {
  KIV_RUN_IN_NAMESPACE();
  const std::string sourcePlist = kSource + "/Contents/Info.plist";
  // A version that is not plain numbers and dots is refused on either side, even where its leading
  // numbers look newer, as in "6.0." over "5.9". Plain ones are compared part by part: 6.5 is
  // older than 6.5.1, while 5.9.0 equals 5.9 and may be installed.
  struct Case {
    const char* source;
    const char* installed;
    bool installs;
    std::string expected;  // part of the refusal
  } cases[] = {
      {"5.0b1", "6.5", false, "(\"5.0b1\") with that of the installed one (\"6.5\")"},
      {"", "6.5", false, "(\"\") with that of the installed one (\"6.5\")"},
      {"6.0", "7.0b1", false, "(\"6.0\") with that of the installed one (\"7.0b1\")"},
      {"6.0.", "5.9", false, "(\"6.0.\") with that of the installed one (\"5.9\")"},
      {"6.0", "", false, "with that of the installed one (\"\")"},
      {"6.5", "6.5.1", false, "is older than the installed one (version 6.5.1)"},
      {"5.9.0", "5.9", true, ""},  // the same release (newer ones: the test above)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " over " + c.installed);
    removeTree(kInstalled);
    BundleSpec installed;
    installed.version = c.installed;
    installed.marker = "old";
    ASSERT_TRUE(layOutAppBundle(kInstalled, installed));
    removeTree(kSource + "/Contents/_CodeSignature");
    ASSERT_TRUE(writeFile(sourcePlist, infoPlist("com.pallwicksoftware.Kiv", c.source)));
    sign();
    const std::string before = snapshotTree("/Applications");
    Transcript t = runMover();
    ASSERT_TRUE(t.rawStdout) << t.text();
    MoverRecord record = parseMoverRecord(*t.rawStdout);
    ASSERT_TRUE(record.parsed);
    EXPECT_EQ(record.success, c.installs) << record.description.value_or("");
    if (c.installs) {
      EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n");
      // The checks below are for refusals, which must leave /Applications as it was.
      continue;
    }
    EXPECT_EQ(record.domain, "KivMoverErrorDomain");
    EXPECT_NE(record.description.value_or("").find(c.expected), std::string::npos) << record.description.value_or("");
    EXPECT_EQ(snapshotTree("/Applications"), before);
  }
}

TEST_F(KivMoverTest, ErrorCodesKeepTheirLowThirtyTwoBits) {
  // This value needs 33 bits. Keeping the low 32 drops the leading 1 and leaves 0x23456789, whose
  // top bit is clear, so it reads back as a positive number.
  Error error("SomeDomain", 0x123456789LL, "too wide");
  Data record = KivMover::resultRecord(7, false, &error);
  MoverRecord parsed = parseMoverRecord(std::vector<uint8_t>(record.begin(), record.end()));
  ASSERT_TRUE(parsed.parsed);
  EXPECT_EQ(parsed.code, 0x23456789);
  EXPECT_EQ(parsed.domain, "SomeDomain");
  EXPECT_EQ(parsed.description, "too wide");
  // Without an error the record has its fixed size, the same 11 bytes that the first test compares
  // one by one.
  EXPECT_EQ(KivMover::resultRecord(7, true, nullptr).size(), 11u);
}

// The installed application is there and whole: the old bundle or the new
// one. Empty when it is; else what is wrong.
std::string installedProblem() {
  std::optional<std::string> version = readFile(kInstalled + "/Contents/Resources/version.txt");
  if (!version) return "no version.txt";
  if (*version != "old\n" && *version != "new\n") return "version.txt holds " + *version;
  for (const std::string& part : {kInstalled + "/Contents/Info.plist", kInstalled + "/Contents/MacOS/Kiv",
                                  kInstalled + kAgentPart + "/Contents/MacOS/Kiv Agent"}) {
    if (!exists(part)) return "no " + part;
  }
  return "";
}

TEST_F(KivMoverTest, ARunKilledAtAnyStepLeavesAWholeApplicationAndTheNextRunRemovesItsFolder) {
  KIV_RUN_IN_NAMESPACE();
  sign();
  int killedRuns = 0, runsThatLeftSomething = 0;
  bool completed = false;
  // Each round kills the run one step later, from step 1 to 9 at most, until a run ends before its
  // step comes. Only the bundle is reset between rounds; whatever a killed run left beside it
  // stays for a later run to remove.
  for (int step = 1; step < 10 && !completed; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    removeTree(kInstalled);
    installOld();
    StepWatch watch({"/Applications"}, {".kiv_mover."});
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    // start() returns at once, whereas runMover() would wait for the end and leave no time to step
    // in.
    pid_t parent = start({kSourceExe, "--run", "--raw", "--transcript", transcript, kSourceMover},
                         {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem"});
    pid_t mover = -1;
    // Waits for the parent to write the mover's pid to the transcript: 1000 tries 5 ms apart, so
    // about 5 seconds at most.
    for (int i = 0; i < 1000 && mover <= 0; ++i) {
      mover = readTranscript(transcript).childPid;
      if (mover <= 0) usleep(5000);
    }
    ASSERT_GT(mover, 0);
    // Root stops and kills the process that does the run's work; the one
    // its parent started ends with it.
    pid_t work = rootRunOf(mover);
    ASSERT_GT(work, 0);
    // An exit status in the transcript tells the watch that the run is over. The last argument
    // checks the bundle from within killAtStep too, and not only after the kill.
    bool killed = watch.killAtStep(work, step, [&] { return readTranscript(transcript).exitStatus.has_value(); },
                                   [](const std::string& name) { EXPECT_EQ(installedProblem(), "") << name; });
    EXPECT_EQ(waitForExit(parent), 0);
    completed = !killed;
    if (killed) {
      ++killedRuns;
      if (run({"/bin/ls", "-A", "/Applications"}).output != "Kiv.app\n") ++runsThatLeftSomething;
    }
    EXPECT_EQ(installedProblem(), "");
  }
  // Lower bounds that keep the test from passing without testing anything: at least three runs
  // must really be killed, and at least one must leave something to clean up.
  EXPECT_GE(killedRuns, 3);
  EXPECT_GE(runsThatLeftSomething, 1);
  // If all nine rounds ended in a kill, no run has finished yet, so one is left undisturbed here.
  if (!completed) runMover();
  // The run that went to its end removed what the killed ones left.
  EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n");
  EXPECT_EQ(run({"/bin/ls", "-A", "/Applications"}).output, "Kiv.app\n");
}

TEST_F(KivMoverTest, WhileAnotherInstallHoldsTheLockItWaitsWithABoundAndInstallsOnceItIsFree) {
  KIV_RUN_IN_NAMESPACE();
  sign();
  installOld();
  pid_t installedApp = startRunning(kInstalled + "/Contents/MacOS/Kiv");
  const std::string before = snapshotTree("/Applications");
  ASSERT_TRUE(makeFolders("/run/kiv"));
  // O_CLOEXEC matters here: a flock lasts until every copy of its descriptor is closed, so a
  // program started with a copy would keep the lock held after the test lets go.
  int held = open("/run/kiv/install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Cuts the wait to one second, so the first run gives up quickly. The expected message names the
  // same number.
  const std::vector<std::string> env = {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=/tmp/keys/public.pem",
                                        "KIV_TEST_INSTALL_LOCK_WAIT_SECONDS=1"};
  auto runWith = [&] {
    std::string transcript = "/tmp/out/transcript" + std::to_string(++runs_);
    RunResult r = run({kSourceExe, "--run", "--raw", "--transcript", transcript, kSourceMover}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    return readTranscript(transcript);
  };
  Transcript t = runWith();
  ASSERT_TRUE(t.rawStdout) << t.text();
  MoverRecord record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_FALSE(record.success);
  EXPECT_EQ(record.domain, "InstallLockErrorDomain");
  EXPECT_EQ(record.description, "another install of the application is under way: gave up waiting for "
                                "/run/kiv/install.lock after 1 seconds");
  // Nothing changed and nothing was stopped.
  EXPECT_EQ(snapshotTree("/Applications"), before);
  EXPECT_TRUE(running(installedApp));

  // The holder ends its install while the next run waits.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(held);
  });
  t = runWith();
  // Joined before the next ASSERT: a failed one returns from the test, and destroying a thread
  // that has not been joined would end the whole program.
  holder.join();
  ASSERT_TRUE(t.rawStdout) << t.text();
  record = parseMoverRecord(*t.rawStdout);
  ASSERT_TRUE(record.parsed);
  EXPECT_TRUE(record.success) << record.description.value_or("");
  EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n");
  EXPECT_EQ(run({"/bin/ls", "-A", "/Applications"}).output, "Kiv.app\n");
}

}  // namespace

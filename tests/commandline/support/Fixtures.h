#pragma once
// Fixture bundles and process helpers for the kiv_updater and kiv_mover
// tests (which run inside the namespace of Namespace.h).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// A freshly built program of the build tree ("commandline/kiv_updater",
// "tools/kiv_fake_app", ...).
std::string builtProgram(const std::string& relativePath);

bool writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
std::optional<std::string> readFile(const std::string& path);
bool copyFile(const std::string& from, const std::string& to, mode_t mode);
// mkdir -p with the given mode for every level it creates.
bool makeFolders(const std::string& path, mode_t mode = 0755);
void removeTree(const std::string& path);
bool exists(const std::string& path);

std::string infoPlist(const std::string& identifier, const std::string& version);

struct BundleSpec {
  std::string version = "5.9";
  std::string identifier = "com.pallwicksoftware.Kiv";
  // Text placed in Contents/Resources/version.txt, to tell bundles apart.
  std::string marker = "old";
  bool withMover = false;
};

// Lays out an application bundle at `bundle` (a path ending in
// "Kiv.app"): Info.plist, the fake application as Contents/MacOS/Kiv, the
// helpers in Contents/Resources (retriever, the two glacier restorers and,
// when asked, a copy of kiv_mover), the agent bundle under
// Contents/Library/LoginItems with its own Info.plist, the fake application
// as its executable, a copy of kiv_updater and kivcommitter, and a framework
// with version links.
bool layOutAppBundle(const std::string& bundle, const BundleSpec& spec);

// One line per entry below `root` (sorted): path, type, mode, owner,
// size and SHA-256 or link target. Equal snapshots mean nothing changed.
std::string snapshotTree(const std::string& root);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string output;  // standard output and error together
};
// The root programs' test hooks file (in the namespace's own /etc/kiv).
constexpr const char* kTestHooksFile = "/etc/kiv/test_hooks.json";
// Replaces the test hooks file with these hooks (name to value), root's,
// with this mode.
bool writeTestHooks(const std::map<std::string, std::string>& hooks, mode_t mode = 0644);
void removeTestHooks();

// Runs argv[0] with these arguments; `env` entries ("NAME=value") are added
// to (or replace those of) the test's environment. kiv_updater and
// kiv_mover never read their test hooks (KIV_TEST_UPDATE_ENDPOINT,
// KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE, KIV_TEST_CA_FILE,
// KIV_TEST_CONNECT_TO) from the environment: when `env` names any of them,
// the test hooks file is first replaced by those it names (writeTestHooks).
// They stay in the environment too, where the root programs ignore them;
// hooks in the test's own environment (setenv) are passed on untouched.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Starts a program without waiting; its pid.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Waits until /proc/<pid>/exe names `exe` (true) or 10 seconds have passed.
bool waitUntilRunning(pid_t pid, const std::string& exe);
// Waits for a child; its exit status, or 128 + signal.
int waitForExit(pid_t pid);

// A root run of kiv_updater or kiv_mover does its work in a child of the
// process its parent started (which only waits for it). That child of
// `started`, once there (at most 10 seconds); -1 when `started` ends first
// or none appears.
pid_t rootRunOf(pid_t started);
// One line ("<pid> <command>") per process of root's (real user id 0)
// that is stopped (state T or t); empty when none is.
std::string stoppedRootProcesses();

// A stand-in for /usr/bin/unzip, bound over it in the test's namespace
// while the object lives: each run first makes "started.<its pid>" in
// kFolder, holding "session=<id> group=<id> terminal=<tty_nr> stdin=<path>"
// of itself, waits until "open" is there, then runs the real unzip (a copy
// in kFolder) with its arguments. So a test holds every unzip of the root
// programs at its start, and lets them go together.
class UnzipGate {
 public:
  static constexpr const char* kFolder = "/tmp/unzip-gate";
  UnzipGate();
  ~UnzipGate();
  UnzipGate(const UnzipGate&) = delete;
  UnzipGate& operator=(const UnzipGate&) = delete;
  bool ready() const { return ready_; }
  // The pids of the runs that have reached the gate.
  std::vector<pid_t> started() const;
  // Waits until `count` runs have reached the gate (at most `seconds`).
  bool waitForStarted(size_t count, int seconds) const;
  // What the run `pid` wrote of itself.
  std::string startedInfo(pid_t pid) const;
  void open();
  // Closed again, with no run counted.
  void reset();

 private:
  bool ready_ = false;
};

// The steps of a run as the changes it makes in some folders (inotify:
// entries made, removed or moved, files written), following the folders
// made in them whose names start with one of `followed`. Counting starts
// when the watch is made.
class StepWatch {
 public:
  StepWatch(const std::vector<std::string>& folders, std::vector<std::string> followed);
  ~StepWatch();
  StepWatch(const StepWatch&) = delete;
  StepWatch& operator=(const StepWatch&) = delete;
  // At the `step`-th change: stops `pid` (SIGSTOP), calls `atStop` with
  // the name the change concerns, kills `pid` (SIGKILL) and returns true.
  // False when `ended` says the process ended before that step.
  bool killAtStep(pid_t pid, int step, const std::function<bool()>& ended,
                  const std::function<void(const std::string&)>& atStop);

 private:
  int fd_;
  std::map<int, std::string> folders_;
  const std::vector<std::string> followed_;
  int changes_ = 0;
};

// The transcript of kiv_fake_app --run.
struct Transcript {
  std::vector<std::string> lines;
  pid_t childPid = -1;
  std::vector<std::vector<uint8_t>> frames;
  std::optional<std::vector<uint8_t>> rawStdout;
  std::optional<int> exitStatus;  // or 128 + signal
  std::string text() const;
};
Transcript readTranscript(const std::string& path);

std::vector<uint8_t> fromHex(const std::string& hex);

// kiv_updater's result record.
struct ResultRecord {
  int32_t pid = 0;
  bool success = false;
  bool hasError = false;
  std::string domain;
  int64_t code = 0;
  std::string description;
  bool parsed = false;
};
ResultRecord parseResultRecord(const std::vector<uint8_t>& bytes);

// Root's home folder in the test namespace (Namespace.h), where root runs
// of kiv_updater and kiv_mover log.
constexpr const char* kRootHome = "/tmp/root-home";

// The log files of a program whose home folder is `home`, oldest first.
std::string logText(const std::string& home, const std::string& program);

// Runs `body` in a forked child with the write end of a pipe (the child
// exits 0 when `body` returns); what the child wrote to the pipe and its
// process id and exit status (or 128 + signal; -1 when it could not be
// started).
struct ChildRun {
  pid_t pid = -1;
  int exitStatus = -1;
  std::vector<uint8_t> output;
};
ChildRun runInChild(const std::function<void(int writeFd)>& body);

// Reaps children, and orphans handed to this process (a subreaper), keeping
// each exit status until it is asked for: exit status, or 128 + signal.
class Reaper {
 public:
  // Waits for `pid`; -1 when there is nothing left to wait for.
  int waitFor(pid_t pid);
  // False once `pid` has ended (its status is kept).
  bool stillRunning(pid_t pid);
  // The peak resident size in KiB of `pid`, reaped here, and of the
  // processes it waited for; none before it is reaped. A process counts the
  // pages it was forked with: only for an orphan, forked by a program
  // rather than by this test, is that the program's own peak.
  std::optional<long> peakResidentKiB(pid_t pid) const;

 private:
  struct Ended {
    int status;
    long peakResidentKiB;
  };
  std::map<pid_t, Ended> reaped_;
};

// The mover's result record as its parent reads it: process id, success,
// error domain, code and description. `parsed` only when every field
// decodes and nothing follows.
struct MoverRecord {
  bool parsed = false;
  int32_t pid = 0;
  bool success = false;
  std::optional<std::string> domain;
  int32_t code = 0;
  std::optional<std::string> description;
};
MoverRecord parseMoverRecord(const std::vector<uint8_t>& bytes);

}  // namespace fixtures

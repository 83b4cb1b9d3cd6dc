/*
 * Sets up and observes the programs under test: it builds file trees and fake app bundles, runs
 * children and captures their output, looks up processes in /proc, and decodes the records and
 * transcripts they leave. Both run() and start() go through spawn(), which passes test settings in
 * the environment and also in a hooks file. UnzipGate holds unzip processes at their start,
 * StepWatch kills a process after a chosen number of folder changes, and Reaper keeps the exit
 * status of children that end out of order. Most helpers report failure through their return
 * value, so callers have to check it.
 */
#include "commandline/support/Fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/NSErrorIO.h"
#include "keelson/io/StringIO.h"

extern char** environ;

namespace fixtures {

std::string builtProgram(const std::string& relativePath) {
  return std::string(KIV_BINARY_DIR) + "/" + relativePath;
}

// Creates the file as 0600 and sets the real mode with fchmod after the write, so the umask has no
// effect and an existing file gets the mode too. A symlink as the last path component makes open
// fail, and a short write counts as failure.
bool writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  // fchmod stands first so that it runs even when the write failed.
  ok = fchmod(fd, mode) == 0 && ok;
  close(fd);
  return ok;
}

// Returns nullopt when the file can't be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::optional<std::string> bytes = readFile(from);
  return bytes && writeFile(to, *bytes, mode);
}

// Creates each level from the top down: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4. Starting
// at 1 skips the leading slash. Levels that already exist keep their mode, and an empty path makes
// nothing and returns true.
bool makeFolders(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string level = path.substr(0, pos);
    if (mkdir(level.c_str(), mode) == 0) {
      // mkdir filters the mode through the umask; chmod sets it exactly.
      chmod(level.c_str(), mode);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Uses lstat, so a symlink is unlinked itself and the tree it points to is left alone. A path that
// doesn't exist is ignored.
void removeTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
      }
      // The names are collected and the folder closed before the recursion, so nested levels don't
      // each keep a handle open and no entry is deleted in the middle of a readdir pass.
      closedir(d);
      for (const std::string& n : names) removeTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A dangling symlink counts as existing, because lstat doesn't follow it.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string infoPlist(const std::string& identifier, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>\n"
         "  <key>CFBundleVersion</key>\n  <string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

// Each step runs only while ok is true, so the first failure ends the work and leaves a partial
// bundle behind. The marker goes into version.txt and the framework code, which lets two bundles
// with the same version differ in content.
bool layOutAppBundle(const std::string& bundle, const BundleSpec& spec) {
  const std::string fakeApp = builtProgram("tools/kiv_fake_app");
  const std::string agent = bundle + "/Contents/Library/LoginItems/Kiv Agent.app";
  const std::string framework = bundle + "/Contents/Frameworks/Kit.framework";
  bool ok = makeFolders(bundle + "/Contents/MacOS") && makeFolders(bundle + "/Contents/Resources") &&
            makeFolders(agent + "/Contents/MacOS") && makeFolders(agent + "/Contents/Resources") &&
            makeFolders(framework + "/Versions/A");
  ok = ok && writeFile(bundle + "/Contents/Info.plist", infoPlist(spec.identifier, spec.version));
  ok = ok && copyFile(fakeApp, bundle + "/Contents/MacOS/Kiv", 0755);
  ok = ok && writeFile(bundle + "/Contents/Resources/version.txt", spec.marker + "\n");
  for (const char* helper : {"retriever", "kivglacierrestorer", "kivs3glacierrestorer"}) {
    ok = ok && copyFile(fakeApp, bundle + "/Contents/Resources/" + helper, 0755);
  }
  if (spec.withMover) {
    ok = ok && copyFile(builtProgram("commandline/kiv_mover"), bundle + "/Contents/Resources/kiv_mover", 0755);
  }
  ok = ok && writeFile(agent + "/Contents/Info.plist",
                       infoPlist("com.pallwicksoftware.KivAgent", spec.version));
  ok = ok && copyFile(fakeApp, agent + "/Contents/MacOS/Kiv Agent", 0755);
  ok = ok && copyFile(builtProgram("commandline/kiv_updater"), agent + "/Contents/Resources/kiv_updater", 0755);
  ok = ok && copyFile(fakeApp, agent + "/Contents/Resources/kivcommitter", 0755);
  ok = ok && writeFile(framework + "/Versions/A/Kit", "framework code " + spec.marker + "\n", 0755);
  // Both links are relative, so Kit leads through Versions/Current/Kit to Versions/A/Kit even
  // after the bundle is moved. symlink fails on an existing name, so laying out over a finished
  // bundle returns false.
  ok = ok && symlink("A", (framework + "/Versions/Current").c_str()) == 0;
  ok = ok && symlink("Versions/Current/Kit", (framework + "/Kit").c_str()) == 0;
  return ok;
}

namespace {

// An unreadable file gives a fixed word in place of a digest, so its snapshot line is still
// written.
std::string sha256Of(const std::string& path) {
  std::optional<std::string> bytes = readFile(path);
  if (!bytes) return "unreadable";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes->data(), bytes->size(), md, &len, EVP_sha256(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    snprintf(hex, sizeof(hex), "%02x", md[i]);
    out += hex;
  }
  return out;
}

// Adds one line per entry, parents before children, such as "./a.txt 100644 0:0 3 <digest>" for a
// three-byte file owned by root. Times are left out, so equal trees written at different moments
// compare equal.
void snapshotInto(const std::string& path, const std::string& name, std::vector<std::string>& lines) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  char head[128];
  snprintf(head, sizeof(head), " %06o %u:%u", static_cast<unsigned>(st.st_mode), st.st_uid, st.st_gid);
  std::string line = name + head;
  if (S_ISREG(st.st_mode)) {
    line += " " + std::to_string(st.st_size) + " " + sha256Of(path);
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    // readlink doesn't end the text with a null byte, so the length has to come from n.
    line += " -> " + std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
  }
  lines.push_back(line);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir gives no fixed order; without the sort, two snapshots of the same tree could differ.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) snapshotInto(path + "/" + n, name + "/" + n, lines);
}

// Drops an inherited variable when extra sets the same name, so the child doesn't see it twice.
// The comparison includes the "=", so an extra "HOMEDIR=/x" leaves an inherited HOME in place.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Variables that spawn() copies into the hooks file as well as into the child's environment.
const char* const kHookNames[] = {"KIV_TEST_UPDATE_ENDPOINT", "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE",
                                  "KIV_TEST_CA_FILE", "KIV_TEST_CONNECT_TO", "KIV_TEST_TOOL_TIME_LIMIT_SECONDS",
                                  "KIV_TEST_INSTALL_LOCK_WAIT_SECONDS"};

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Starts argvIn[0], which has to be a path because posix_spawn doesn't search PATH. Returns the
// pid, or -1 if the hooks file can't be written or the start fails. With outFd at -1 the child
// shares the caller's stdout and stderr.
pid_t spawn(const std::vector<std::string>& argvIn, const std::vector<std::string>& extraEnv,
            int outFd) {
  std::map<std::string, std::string> hooks;
  for (const std::string& entry : extraEnv) {
    std::string name = entry.substr(0, entry.find('='));
    for (const char* hook : kHookNames) {
      if (name == hook) hooks[name] = entry.substr(name.size() + 1);
    }
  }
  // The hooks file is replaced only when extraEnv names a hook; otherwise one from an earlier call
  // stays in force until removeTestHooks().
  if (!hooks.empty() && !writeTestHooks(hooks)) return -1;
  // argv and envp hold pointers into args and env, so both vectors must stay unchanged until
  // posix_spawn returns.
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // The copies on 1 and 2 don't inherit close-on-exec, so they survive into the program while
    // the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// Writes a temporary file and renames it over the real one, so a reader finds either the old
// settings or the new ones, never half a file.
bool writeTestHooks(const std::map<std::string, std::string>& hooks, mode_t mode) {
  std::string json = "{";
  for (const auto& [name, value] : hooks) {
    if (json.size() > 1) json += ", ";
    json += jsonString(name) + ": " + jsonString(value);
  }
  json += "}\n";
  const std::string temporary = std::string(kTestHooksFile) + ".new";
  // A leftover file would be reused with its old owner, and a leftover symlink would make
  // writeFile fail.
  unlink(temporary.c_str());
  if (!writeFile(temporary, json, mode)) return false;
  return rename(temporary.c_str(), kTestHooksFile) == 0;
}

void removeTestHooks() { unlink(kTestHooksFile); }

std::string snapshotTree(const std::string& root) {
  std::vector<std::string> lines;
  snapshotInto(root, ".", lines);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Reads the output to its end before waiting for the exit; in the other order, a child that fills
// the pipe would block while the parent waits for it. If the child can't be started, status keeps
// its default.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = spawn(argv, env, fds[1]);
  // While the parent holds a write end, read never reports the end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) result.status = waitForExit(pid);
  return result;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return spawn(argv, env, -1);
}

// Compares the target of /proc/<pid>/exe with exe, so exe has to be the resolved absolute path.
// Gives up after 1000 tries 10 ms apart, about 10 seconds.
bool waitUntilRunning(pid_t pid, const std::string& exe) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 1000; ++i) {
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// Returns -1 if pid is not a child or was already reaped.
int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// The pids in /proc.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      // Accepts a name only if all of it is a number, which leaves out entries such as "self".
      if (end && *end == 0 && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  return pids;
}

// The state and the parent of a process from /proc/<pid>/stat.
bool stateOf(pid_t pid, char* state, pid_t* parent, std::string* command) {
  std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name may itself contain spaces and parentheses, so the last ")" ends it. "42 (a)
  // b) S 1" gives the command "a) b", state S and parent 1.
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size()) return false;
  int ppid = 0;
  if (sscanf(stat->c_str() + close + 1, " %c %d", state, &ppid) != 2) return false;
  *parent = ppid;
  if (command) *command = stat->substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

// Polls for a process whose parent is started and returns the first one found. Returns -1 once
// started is gone or a zombie, or after 2000 rounds of 5 ms, about 10 seconds plus the time for
// the scans.
pid_t rootRunOf(pid_t started) {
  for (int i = 0; i < 2000; ++i) {
    char state = 0;
    pid_t parent = 0;
    if (!stateOf(started, &state, &parent, nullptr) || state == 'Z') return -1;
    for (pid_t pid : allPids()) {
      if (stateOf(pid, &state, &parent, nullptr) && parent == started) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string stoppedRootProcesses() {
  std::string stopped;
  for (pid_t pid : allPids()) {
    char state = 0;
    pid_t parent = 0;
    std::string command;
    // "T" is a process stopped by a signal, "t" one stopped by a tracer.
    if (!stateOf(pid, &state, &parent, &command) || (state != 'T' && state != 't')) continue;
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    // The first Uid column is the real user id, and the leading newline ties the match to the
    // start of a line. A process that ended in the meantime has an empty status and is skipped.
    if (status.find("\nUid:\t0\t") != std::string::npos) stopped += std::to_string(pid) + " " + command + "\n";
  }
  return stopped;
}

// Mounts a waiting script over /usr/bin/unzip. The real program has to be copied first, because
// after the mount that path leads to the script; the && chain keeps this order. ready_ stays false
// if a step fails, for example without the right to mount.
UnzipGate::UnzipGate() {
  const std::string folder = kFolder;
  removeTree(folder);
  // The script notes its session, group, terminal and stdin, then waits for the open file. Writing
  // to tmp.$$ and renaming means started() finds only complete files. exec keeps the pid, so
  // started.<pid> still names the process once it has become the real unzip.
  const std::string script = "#!/bin/sh\n"
                             "info=$(set -- $(cat /proc/$$/stat); echo \"session=$6 group=$5 terminal=$7\")\n"
                             "echo \"$info stdin=$(readlink /proc/$$/fd/0)\" > " + folder + "/tmp.$$\n"
                             "mv " + folder + "/tmp.$$ " + folder + "/started.$$\n"
                             "while [ ! -e " + folder + "/open ]; do sleep 0.01; done\n"
                             "exec " + folder + "/unzip \"$@\"\n";
  ready_ = makeFolders(folder) && copyFile("/usr/bin/unzip", folder + "/unzip", 0755) &&
           writeFile(folder + "/stand-in", script, 0755) &&
           mount((folder + "/stand-in").c_str(), "/usr/bin/unzip", nullptr, MS_BIND, nullptr) == 0;
}

// The detached unmount works even while scripts are still running from the mount. open() then lets
// the waiting ones go on; they run the copy in the folder, so the folder has to stay.
UnzipGate::~UnzipGate() {
  if (ready_) umount2("/usr/bin/unzip", MNT_DETACH);
  open();
}

std::vector<pid_t> UnzipGate::started() const {
  std::vector<pid_t> pids;
  if (DIR* d = opendir(kFolder)) {
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "started.", 8) == 0) pids.push_back(static_cast<pid_t>(atoi(e->d_name + 8)));
    }
    closedir(d);
  }
  return pids;
}

// 200 rounds of 5 ms make one second. With seconds at 0 it returns false without looking.
bool UnzipGate::waitForStarted(size_t count, int seconds) const {
  for (int i = 0; i < seconds * 200; ++i) {
    if (started().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string UnzipGate::startedInfo(pid_t pid) const {
  return readFile(std::string(kFolder) + "/started." + std::to_string(pid)).value_or("");
}

void UnzipGate::open() { writeFile(std::string(kFolder) + "/open", ""); }

// Closes the gate again before it forgets the recorded starts, so an unzip started from here on
// waits.
void UnzipGate::reset() {
  unlink((std::string(kFolder) + "/open").c_str());
  for (pid_t pid : started()) unlink((std::string(kFolder) + "/started." + std::to_string(pid)).c_str());
}

// "0aff" gives the bytes 10 and 255. An odd last digit is dropped, and a pair such as "zz" makes
// std::stoi throw.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Transcript::text() const {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Keeps each line as text and also decodes those with a known prefix. A bare "frame" is an empty
// frame, "stdout 6869" gives the two bytes of "hi", and "signal 9" becomes status 137, as in
// waitForExit(). A file that can't be opened gives an empty transcript.
Transcript readTranscript(const std::string& path) {
  Transcript t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    t.lines.push_back(line);
    if (line.rfind("child-pid ", 0) == 0) t.childPid = std::stoi(line.substr(10));
    else if (line.rfind("frame ", 0) == 0) t.frames.push_back(fromHex(line.substr(6)));
    else if (line == "frame") t.frames.emplace_back();
    else if (line.rfind("stdout", 0) == 0) t.rawStdout = fromHex(line.size() > 7 ? line.substr(7) : "");
    else if (line.rfind("exit ", 0) == 0) t.exitStatus = std::stoi(line.substr(5));
    else if (line.rfind("signal ", 0) == 0) t.exitStatus = 128 + std::stoi(line.substr(7));
  }
  return t;
}

// Reads pid, success flag and optional error in the order they are stored. parsed becomes true
// only if all three can be read and nothing follows them; until then, pid and success may already
// be filled in, so check parsed first.
ResultRecord parseResultRecord(const std::vector<uint8_t>& bytes) {
  ResultRecord r;
  BufferedInputStream bis(std::make_shared<DataInputStream>(Data(bytes.begin(), bytes.end()), "record"));
  std::optional<Error> error;
  if (!IntegerIO::readInt32(&r.pid, bis, nullptr) || !BooleanIO::read(&r.success, bis, nullptr) ||
      !NSErrorIO::read(&error, bis, nullptr)) {
    return r;
  }
  uint8_t extra;
  if (bis.read(&extra, 1, nullptr) != 0) return r;  // bytes after the record
  if (error) {
    r.hasError = true;
    r.domain = error->domain();
    r.code = error->code();
    r.description = error->description();
  }
  r.parsed = true;
  return r;
}

// Joins the logs in name order and skips names that start with a dot. A missing folder gives an
// empty string.
std::string logText(const std::string& home, const std::string& program) {
  std::string folder = home + "/Library/Logs/" + program;
  DIR* d = opendir(folder.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  std::string all;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) all += readFile(folder + "/" + n).value_or("");
  return all;
}

namespace {
// Plain writes are not in the mask, so the step count doesn't depend on how a program splits its
// output: a new file counts once when created and once when closed.
constexpr uint32_t kStepMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
}  // namespace

// An event carries only a watch number and a bare name, so folders_ maps each number back to its
// folder path.
StepWatch::StepWatch(const std::vector<std::string>& folders, std::vector<std::string> followed)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), followed_(std::move(followed)) {
  for (const std::string& folder : folders) folders_[inotify_add_watch(fd_, folder.c_str(), kStepMask)] = folder;
}

StepWatch::~StepWatch() { close(fd_); }

// Counts changes until number step arrives, then kills pid and returns true; returns false if
// ended() reports the end first. changes_ is a member, so a second call continues the count. The
// caller still has to reap pid.
bool StepWatch::killAtStep(pid_t pid, int step, const std::function<bool()>& ended,
                           const std::function<void(const std::string&)>& atStop) {
  while (!ended()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    // The kernel packs events of varying length into the buffer, and the cast below needs it
    // aligned for inotify_event.
    alignas(inotify_event) char buf[8192];
    ssize_t n = read(fd_, buf, sizeof(buf));
    for (char* at = buf; n > 0 && at < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + e->len;
      std::string name = e->len ? e->name : "";
      // inotify doesn't cover subfolders, so a new entry whose name starts with a followed prefix
      // gets its own watch.
      if ((e->mask & IN_CREATE) && std::any_of(followed_.begin(), followed_.end(), [&](const std::string& prefix) {
            return name.rfind(prefix, 0) == 0;
          })) {
        std::string folder = folders_[e->wd] + "/" + name;
        folders_[inotify_add_watch(fd_, folder.c_str(), kStepMask)] = folder;
      }
      if (++changes_ == step) {
        // Stopping first lets atStop inspect the files while pid can make no further changes;
        // SIGKILL also ends a stopped process.
        kill(pid, SIGSTOP);
        atStop(name);
        kill(pid, SIGKILL);
        return true;
      }
    }
  }
  return false;
}

namespace {

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Forks, runs body in the child and collects what it writes to the descriptor. The pipe lacks
// close-on-exec, so a program that body executes can write to it too, and reading ends only when
// the last holder has closed it.
ChildRun runInChild(const std::function<void(int writeFd)>& body) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    // _exit skips exit handlers and stdio buffers copied from the parent, which would otherwise
    // run or be flushed twice.
    _exit(0);
  }
  run.pid = child;
  close(fds[1]);
  uint8_t buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) run.output.insert(run.output.end(), buffer, buffer + n);
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitStatus = exitStatusOf(status);
  return run;
}

// Reaps whichever child ends next and stores its result until pid turns up. If 10 ends while 20 is
// awaited, 10 is kept for a later call. Don't use waitForExit() on those children as well, since
// their status may already be taken. Returns -1 when no child is left to wait for.
int Reaper::waitFor(pid_t pid) {
  for (;;) {
    auto it = reaped_.find(pid);
    if (it != reaped_.end()) return it->second.status;
    int status = 0;
    rusage usage{};
    pid_t done = wait4(-1, &status, 0, &usage);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    reaped_[done] = {exitStatusOf(status), usage.ru_maxrss};
  }
}

// Reaps pid if it has just ended and keeps the status for waitFor(). A pid that is not a child
// makes wait4 fail and counts as not running.
bool Reaper::stillRunning(pid_t pid) {
  if (reaped_.count(pid)) return false;
  int status = 0;
  rusage usage{};
  pid_t done = wait4(pid, &status, WNOHANG, &usage);
  if (done == pid) reaped_[pid] = {exitStatusOf(status), usage.ru_maxrss};
  return done == 0;
}

// Known only after this object has reaped pid. Linux gives ru_maxrss in KiB, so no conversion is
// needed.
std::optional<long> Reaper::peakResidentKiB(pid_t pid) const {
  auto it = reaped_.find(pid);
  if (it == reaped_.end()) return std::nullopt;
  return it->second.peakResidentKiB;
}

// Here domain, code and description are read as plain fields after the success flag, with no
// optional error object. A truncated record or extra bytes leave parsed false, though earlier
// fields may be set.
MoverRecord parseMoverRecord(const std::vector<uint8_t>& bytes) {
  MoverRecord r;
  BufferedInputStream bis(std::make_shared<DataInputStream>(Data(bytes.begin(), bytes.end()), "mover record"));
  if (!IntegerIO::readInt32(&r.pid, bis, nullptr) || !BooleanIO::read(&r.success, bis, nullptr) ||
      !StringIO::read(&r.domain, bis, nullptr) || !IntegerIO::readInt32(&r.code, bis, nullptr) ||
      !StringIO::read(&r.description, bis, nullptr)) {
    return r;
  }
  uint8_t extra;
  r.parsed = bis.read(&extra, 1, nullptr) == 0;
  return r;
}

}  // namespace fixtures

/*
 * Runs the retriever executable under a parent program and turns what that parent wrote into a
 * RetrieverRun. RetrieverBundle copies both executables into place; runWithParent() builds the
 * command line from the script, forks, waits, and then parses the transcript line by line.
 * Messages keep their fields quoted as written, and text() unquotes the first on demand.
 * Transcript and stderr have fixed names in the bundle, so runs of one bundle must follow one
 * another.
 */
#include "restore/support/RetrieverHarness.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace {

void copyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits "a \"b c\" 12" into fields, keeping the quotes of quoted ones.
std::vector<std::string> splitFields(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    std::string f;
    if (s[i] == '"') {
      f.push_back(s[i++]);
      while (i < s.size() && s[i] != '"') {
        // The backslash and the character after it are copied together, so an escaped quote does
        // not end the field.
        if (s[i] == '\\' && i + 1 < s.size()) f.push_back(s[i++]);
        f.push_back(s[i++]);
      }
      if (i < s.size()) f.push_back(s[i++]);
    } else {
      while (i < s.size() && s[i] != ' ') f.push_back(s[i++]);
    }
    out.push_back(f);
  }
  return out;
}

std::string unquote(const std::string& f) {
  if (f.size() < 2 || f.front() != '"') return f == "null" ? "" : f;
  std::string out;
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    if (f[i] == '\\' && i + 2 < f.size()) {
      ++i;
      if (f[i] == 'u' && i + 4 < f.size()) {
        out.push_back(static_cast<char>(std::stoi(f.substr(i + 1, 4), nullptr, 16)));
        i += 4;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

}  // namespace

std::string RetrieverMessage::text() const { return fields.empty() ? "" : unquote(fields[0]); }

std::vector<int> RetrieverRun::types() const {
  std::vector<int> t;
  for (const auto& m : messages) t.push_back(m.type);
  return t;
}

// The pointer is into messages, so it holds only while this run lives and messages is unchanged.
// It is null when no message has the type.
const RetrieverMessage* RetrieverRun::first(int type) const {
  for (const auto& m : messages)
    if (m.type == type) return &m;
  return nullptr;
}

std::string RetrieverRun::describe() const {
  std::string s;
  for (const auto& l : transcript) s += l + "\n";
  s += "--- retriever stderr ---\n" + stderrText;
  return s;
}

RetrieverBundle::RetrieverBundle() {
  char tmpl[] = "/tmp/kiv-bundle-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // Other users (an unprivileged retriever run) must reach the bundle.
  chmod(root_.c_str(), 0755);
  copyExecutable(std::string(KIV_BINARY_DIR) + "/tools/kiv_fake_parent", parentPath());
  copyExecutable(std::string(KIV_BINARY_DIR) + "/restore/retriever", retrieverPath());
}

RetrieverBundle::~RetrieverBundle() {
  // KIV_KEEP_BUNDLE keeps it for a look after a failure.
  if (getenv("KIV_KEEP_BUNDLE")) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

RetrieverRun RetrieverBundle::run(const RetrieverScript& script) const {
  return runWithParent(parentPath(), script);
}

RetrieverRun RetrieverBundle::runWithParent(const std::string& parentExe,
                                            const RetrieverScript& script) const {
  // A parent that vanishes leaves retriever to us: become its reaper so that
  // its exit status can still be read.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string transcriptPath = root_ + "/transcript.txt";
  std::string stderrPath = root_ + "/stderr.txt";
  // The wrapper goes in front: with one present it is what execvp starts, and the parent with its
  // options become the wrapper's arguments.
  std::vector<std::string> args = script.wrapper;
  std::vector<std::string> parentArgs = {parentExe, "--retriever", retrieverPath(), "--transcript",
                                   transcriptPath, "--log-level", std::to_string(script.logLevel),
                                   "--timeout", std::to_string(script.timeoutSeconds)};
  args.insert(args.end(), parentArgs.begin(), parentArgs.end());
  if (!script.recordPath.empty()) args.insert(args.end(), {"--record", script.recordPath});
  auto opt = [&](const char* name, int v) {
    // A negative value leaves the option out; 0 is passed on.
    if (v >= 0) args.insert(args.end(), {name, std::to_string(v)});
  };
  opt("--cancel-at", script.cancelAt);
  opt("--cancel-type", script.cancelType);
  if (!script.cancelText.empty()) args.insert(args.end(), {"--cancel-text", script.cancelText});
  if (!script.cancelText.empty() && script.cancelTextCount != 1) opt("--cancel-text-count", script.cancelTextCount);
  opt("--close-stdin-at", script.closeStdinAt);
  opt("--close-stdout-after", script.closeStdoutAfter);
  opt("--vanish-at", script.vanishAt);
  opt("--kill-at", script.killAt);
  for (auto [name, limit] : {std::pair<const char*, long long>{"--limit-processes", script.processLimit},
                             std::pair<const char*, long long>{"--limit-address-space", script.addressSpaceLimit}}) {
    if (limit >= 0) args.insert(args.end(), {name, std::to_string(limit)});
  }

  // The parent may run as another user: let it write its transcript.
  int tfd = open(transcriptPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (tfd >= 0) {
    // The mode given to open is cut by the umask, for example 0666 to 0644 under 022; that of
    // fchmod is not.
    fchmod(tfd, 0666);
    close(tfd);
  }
  pid_t parent = fork();
  if (parent == 0) {
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    // putenv keeps the pointer it is given, so each entry gets a copy that lives until exec.
    for (const auto& e : script.extraEnv) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    _exit(127);
  }
  int status = 0;
  // The status of this child is not used: the result is read from the transcript.
  waitpid(parent, &status, 0);

  RetrieverRun run;
  std::istringstream in(readAll(transcriptPath));
  std::string line;
  pid_t retrieverPid = -1;
  while (std::getline(in, line)) {
    run.transcript.push_back(line);
    // rfind at position 0 tests for a prefix, and substr skips it: "retriever-pid 412" gives 412.
    if (line.rfind("retriever-pid ", 0) == 0) retrieverPid = std::stoi(line.substr(14));
    else if (line.rfind("pid ", 0) == 0) run.pidWritten = true;
    else if (line.rfind("exit ", 0) == 0) run.exitStatus = std::stoi(line.substr(5));
    else if (line.rfind("timeout", 0) == 0) run.timedOut = true;
    else if (line.rfind("peak-rss ", 0) == 0) run.peakResidentKiB = std::stol(line.substr(9));
    else if (line.rfind("msg ", 0) == 0) {
      auto fields = splitFields(line.substr(4));
      RetrieverMessage m;
      // The line msg 7 1 "Done" splits into 7, 1 and "Done": the type is the second field, and
      // only what follows it is kept.
      if (fields.size() >= 2) {
        m.type = std::stoi(fields[1]);
        m.fields.assign(fields.begin() + 2, fields.end());
      }
      run.messages.push_back(m);
    }
  }
  // The parent vanished before it could see the exit: reap retriever here.
  if (run.exitStatus < 0 && retrieverPid > 0) {
    int st = 0;
    // Up to 600 tries 0.1 seconds apart, about a minute. wait4 returns 0 while retriever still
    // runs and a negative value when it is no child of ours, so no status can be had. Unlike
    // waitpid it also reports the peak memory.
    for (int i = 0; i < 600; ++i) {
      rusage usage{};
      pid_t p = wait4(retrieverPid, &st, WNOHANG, &usage);
      if (p == retrieverPid) {
        // Death by a signal leaves exitStatus negative.
        if (WIFEXITED(st)) run.exitStatus = WEXITSTATUS(st);
        run.peakResidentKiB = usage.ru_maxrss;
        break;
      }
      if (p < 0) break;
      usleep(100000);
    }
  }
  run.stderrText = readAll(stderrPath);
  return run;
}

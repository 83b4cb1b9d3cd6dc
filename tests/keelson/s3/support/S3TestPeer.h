#pragma once
// The S3 peer of the tests: s3rver 3.7.1 (installed with `npm ci` from the
// committed lockfile into the build folder on first use) on 127.0.0.1,
// behind s3_peer.py, a front that checks every request's signature with
// python3-botocore and answers 403 SignatureDoesNotMatch on a mismatch.
// Optionally the front speaks TLS with the given certificate and key.
//
// Header-only, so that any test binary can use it. Start one per test (or
// per test program); the destructor stops the front and s3rver. If the
// peer cannot start, ok() is false and failure() says why.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

class S3TestPeer {
 public:
  struct Options {
    std::string accessKey = "S3RVER";
    std::string secretKey = "S3RVER";
    std::string region = "us-east-1";
    std::string tlsCertFile;  // empty: plain HTTP
    std::string tlsKeyFile;
  };

  explicit S3TestPeer(const Options& options) : options_(options) { start(); }
  S3TestPeer() : S3TestPeer(Options()) {}
  ~S3TestPeer() { stop(); }
  S3TestPeer(const S3TestPeer&) = delete;
  S3TestPeer& operator=(const S3TestPeer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  const Options& options() const { return options_; }
  const std::string& dataFolder() const { return dataFolder_; }

  // How many requests the front has let through after checking their
  // signature, and how many it refused.
  size_t verifiedCount() const { return countLines("VERIFIED"); }
  size_t rejectedCount() const { return countLines("REJECTED"); }
  // The front's log: one "VERIFIED v4 GET /path" or "REJECTED ..." line per
  // request.
  std::string log() const {
    std::ifstream in(logFile_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // From now on the front answers every page of an object listing with the
  // first page again, marked truncated (a server whose listing never
  // ends), or again passes listings on as they are.
  void setRepeatFirstListPage(bool on) const {
    if (on) {
      std::ofstream(repeatFlagFile()).close();
    } else {
      std::error_code ec;
      std::filesystem::remove(repeatFlagFile(), ec);
    }
  }

  // From now on the front answers every request with the hostile handler
  // that `json` names (a JSON object with a "mode" member and the mode's
  // parameters; see hostile/__init__.py); an empty text lets it relay
  // requests as usual again.
  void setHostileAnswers(const std::string& json) const {
    std::error_code ec;
    if (json.empty()) {
      std::filesystem::remove(hostileFlagFile(), ec);
      return;
    }
    // Written aside and renamed, so the front never reads half a file.
    const std::string aside = hostileFlagFile() + ".new";
    std::ofstream(aside) << json;
    std::filesystem::rename(aside, hostileFlagFile(), ec);
  }

  // The s3rver binary, installed on first use; "" with failure() on error.
  static std::string s3rverBinary(std::string* failure) {
    namespace fs = std::filesystem;
    const std::string dir = std::string(KIV_BINARY_DIR) + "/s3rver-peer";
    const std::string bin = dir + "/node_modules/.bin/s3rver";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Test programs run in parallel: one installs, the others wait.
    int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!fs::exists(bin)) {
      const std::string src = std::string(KIV_SOURCE_DIR) + "/tests/keelson/s3/s3rver";
      fs::copy_file(src + "/package.json", dir + "/package.json", fs::copy_options::overwrite_existing, ec);
      fs::copy_file(src + "/package-lock.json", dir + "/package-lock.json",
                    fs::copy_options::overwrite_existing, ec);
      std::string cmd = "cd '" + dir + "' && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1";
      if (std::system(cmd.c_str()) != 0 || !fs::exists(bin)) {
        if (failure) *failure = "npm ci of s3rver failed; see " + dir + "/npm-ci.log";
      }
    }
    if (lock >= 0) close(lock);
    return fs::exists(bin) ? bin : std::string();
  }

 private:
  void start() {
    namespace fs = std::filesystem;
    std::string bin = s3rverBinary(&failure_);
    if (bin.empty()) return;
    char tmpl[] = "/tmp/kiv-s3peer-XXXXXX";
    if (!mkdtemp(tmpl)) {
      failure_ = "mkdtemp failed";
      return;
    }
    root_ = tmpl;
    dataFolder_ = root_ + "/data";
    logFile_ = root_ + "/front.log";
    fs::create_directories(dataFolder_);
    std::ofstream(logFile_).close();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    const std::string script = std::string(KIV_SOURCE_DIR) + "/tests/keelson/s3/support/s3_peer.py";
    std::vector<std::string> args = {"python3", script, "--s3rver", bin, "--data", dataFolder_,
                                     "--access-key", options_.accessKey, "--secret-key", options_.secretKey,
                                     "--region", options_.region, "--log", logFile_};
    if (!options_.tlsCertFile.empty()) {
      args.insert(args.end(), {"--tls-cert", options_.tlsCertFile, "--tls-key", options_.tlsKeyFile});
    }
    args.insert(args.end(), {"--repeat-flag", repeatFlagFile(), "--hostile-flag", hostileFlagFile()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[256];
    if (f && fgets(line, sizeof(line), f) && std::sscanf(line, "READY %d", &port_) == 1) {
      stdoutFile_ = f;
      return;
    }
    if (f) fclose(f);
    port_ = 0;
    failure_ = "the S3 peer did not start";
    stop();
  }

  void stop() {
    if (stdinFd_ >= 0) {
      close(stdinFd_);
      stdinFd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (stdoutFile_) {
      fclose(stdoutFile_);
      stdoutFile_ = nullptr;
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      root_.clear();
    }
  }

  std::string repeatFlagFile() const { return root_ + "/repeat-first-list-page"; }
  std::string hostileFlagFile() const { return root_ + "/hostile-answers.json"; }

  size_t countLines(const std::string& prefix) const {
    std::ifstream in(logFile_);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }

  Options options_;
  std::string failure_;
  std::string root_, dataFolder_, logFile_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  FILE* stdoutFile_ = nullptr;
};

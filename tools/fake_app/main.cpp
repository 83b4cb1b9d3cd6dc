// A stand-in for the desktop application and its agent around kiv_updater
// and kiv_mover. Tests copy it into fixture bundles as
// "Kiv.app/Contents/MacOS/Kiv" and ".../Kiv Agent.app/Contents/MacOS/Kiv Agent".
//
//   kiv_fake_app --run [--raw] [--no-reply] [--reply-bytes N] [--timeout S]
//                [--foreground-group] --transcript FILE PROGRAM [ARGS...]
//       Starts PROGRAM with pipes on its standard input and output (its
//       standard error is this program's; with --foreground-group in a
//       process group of its own that it makes the foreground group of the
//       terminal on standard error, as a shell does for a job) and writes a
//       transcript, one line at a time (so that it survives this process
//       being killed):
//         child-pid <pid>
//         frame <hex payload>      (each DataIO value read; answered with a
//                                   value of N zero bytes, default 0, unless
//                                   --no-reply closes the pipe instead)
//         stdout <hex>             (--raw: everything read until the end)
//         exit <status> | signal <number> | timeout
//   kiv_fake_app --sleep
//       Waits until it is killed (a running copy of the application).
//   kiv_fake_app                (as the updater opens it, no arguments)
//       Appends one line to the file named by KIV_FAKE_APP_MARKER, or to
//       "/tmp/out/launched" without it (the root programs open the
//       application with a clean environment):
//         launched exe=<path> ruid=<> euid=<> rgid=<> egid=<> groups=<n>
//         session-leader=<0|1> stdin=<path> stdout=<path> fds=<n,...>
//         env=<name,...> umask=<octal> home=<HOME>
//       (fds: the open descriptors above 2; env: the names of the
//       environment variables) and exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FILE* transcript = stdout;
int timeoutSeconds = 60;
pid_t child = -1;

void line(const std::string& s) {
  fprintf(transcript, "%s\n", s.c_str());
  fflush(transcript);
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string linkText(const char* path) {
  char buf[4096];
  ssize_t n = readlink(path, buf, sizeof(buf) - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// Reads up to n bytes, waiting at most the time-out for each chunk. Returns
// the count read (less than n at the end of input); -1 on a time-out.
ssize_t readUpTo(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, timeoutSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -1;
    ssize_t k = read(fd, p + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

[[noreturn]] void finishTimeout() {
  line("timeout");
  if (child > 0) kill(child, SIGKILL);
  exit(2);
}

extern "C" char** environ;

int launched() {
  // Descriptors and environment as inherited, before fopen adds one.
  std::string fds, env;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    env += (env.empty() ? "" : ",") + entry.substr(0, entry.find('='));
  }
  mode_t mask = umask(0);
  umask(mask);
  const char* marker = getenv("KIV_FAKE_APP_MARKER");
  FILE* f = fopen(marker ? marker : "/tmp/out/launched", "a");
  if (!f) return 1;
  fprintf(f,
          "launched exe=%s ruid=%d euid=%d rgid=%d egid=%d groups=%d session-leader=%d stdin=%s stdout=%s fds=%s "
          "env=%s umask=%03o home=%s\n",
          linkText("/proc/self/exe").c_str(), getuid(), geteuid(), getgid(), getegid(),
          getgroups(0, nullptr), getsid(0) == getpid() ? 1 : 0, linkText("/proc/self/fd/0").c_str(),
          linkText("/proc/self/fd/1").c_str(), fds.c_str(), env.c_str(), static_cast<unsigned>(mask),
          getenv("HOME") ? getenv("HOME") : "");
  fclose(f);
  return 0;
}

int runChild(int argc, char** argv) {
  bool raw = false, reply = true, foregroundGroup = false;
  size_t replyBytes = 0;
  const char* transcriptPath = nullptr;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (a == "--raw") raw = true;
    else if (a == "--no-reply") reply = false;
    else if (a == "--foreground-group") foregroundGroup = true;
    else if (a == "--reply-bytes" && i + 1 < argc) replyBytes = strtoul(argv[++i], nullptr, 10);
    else if (a == "--timeout" && i + 1 < argc) timeoutSeconds = atoi(argv[++i]);
    else if (a == "--transcript" && i + 1 < argc) transcriptPath = argv[++i];
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 64;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "no program given\n");
    return 64;
  }
  if (transcriptPath) {
    transcript = fopen(transcriptPath, "a");
    if (!transcript) return 65;
  }
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 66;
  child = fork();
  if (child < 0) return 67;
  if (child == 0) {
    if (foregroundGroup) {
      setpgid(0, 0);
      // A background group may take the terminal only while it ignores
      // SIGTTOU.
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(2, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execv(argv[i], argv + i);
    _exit(127);
  }
  if (foregroundGroup) setpgid(child, child);
  close(toChild[0]);
  close(fromChild[1]);
  line("child-pid " + std::to_string(child));
  int in = fromChild[0];
  if (raw) {
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = readUpTo(in, buf, sizeof(buf));
      if (n < 0) finishTimeout();
      all.insert(all.end(), buf, buf + n);
      if (static_cast<size_t>(n) < sizeof(buf)) break;
    }
    line("stdout " + hex(all));
  } else {
    for (;;) {
      uint8_t len[8];
      ssize_t n = readUpTo(in, len, 8);
      if (n < 0) finishTimeout();
      if (n < 8) {
        if (n > 0) line("partial " + hex(std::vector<uint8_t>(len, len + n)));
        break;
      }
      uint64_t count = 0;
      for (uint8_t b : len) count = (count << 8) | b;
      if (count > (1u << 20)) {
        line("absurd-length");
        break;
      }
      std::vector<uint8_t> payload(count);
      n = readUpTo(in, payload.data(), payload.size());
      if (n < 0) finishTimeout();
      payload.resize(static_cast<size_t>(n));
      line("frame " + hex(payload));
      if (!reply) {
        close(toChild[1]);
        toChild[1] = -1;
        continue;
      }
      std::vector<uint8_t> answer(8, 0);
      uint64_t c = replyBytes;
      for (int k = 7; k >= 0; --k, c >>= 8) answer[k] = static_cast<uint8_t>(c & 0xff);
      answer.resize(8 + replyBytes, 0);
      writeAll(toChild[1], answer);
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) line("exit " + std::to_string(WEXITSTATUS(status)));
  else line("signal " + std::to_string(WTERMSIG(status)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "--run") return runChild(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--sleep") {
    for (;;) pause();
  }
  return launched();
}

// A stand-in for the desktop application on the parent side of `retriever`'s
// pipes. Copied into a bundle as "<dir>/Kiv.app/Contents/MacOS/Kiv" next to a
// copy of `retriever` in "Contents/Resources", it starts `retriever`, writes a
// parameter record, reads every message strictly (each read has a time
// limit), answers from a small script, and prints a transcript:
//
//   retriever-pid <pid seen by fork>
//   pid <pid written by retriever>
//   record-written
//   msg <n> <type> <payload...>      (strings are JSON-style quoted)
//   answer <cancel 0|1> <level>
//   exit <status> | signal <number> | timeout <what>
//   peak-rss <KiB>                   (after exit or signal: retriever's peak
//                                    resident size, from its wait)
//
// Options:
//   --record FILE        parameter record bytes to write (default: none;
//                        standard input is closed after the pid instead)
//   --retriever PATH     program to start (default: ../Resources/retriever
//                        beside this executable)
//   --cancel-at N        answer "cancel" to the N-th message and every later one
//   --cancel-type T      answer "cancel" from the first message of type T on
//   --cancel-text P      answer "cancel" from the first message 1 whose text
//                        starts with P on
//   --cancel-text-count N  with --cancel-text: from the N-th such message on
//                        (default 1)
//   --log-level L        log level sent with every answer (default 3)
//   --timeout S          time limit of each read, seconds (default 60)
//   --close-stdin-at N   close retriever's standard input instead of answering
//                        the N-th message
//   --close-stdout-after N  after answering the N-th message (0: after the
//                        record), stop reading: close retriever's standard output
//   --vanish-at N        exit at once (status 3) when the N-th message arrives,
//                        without answering it
//   --kill-at N          kill retriever (SIGKILL) when the N-th message
//                        arrives, without answering it, as a crash would end it
//   --transcript FILE    write the transcript there instead of standard output
//   --limit-processes N  start retriever with RLIMIT_NPROC N (soft and hard);
//                        this program itself keeps its own limits
//   --limit-address-space BYTES  the same with RLIMIT_AS
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

FILE* out = stdout;
int timeoutSeconds = 60;
pid_t child = -1;

// The transcript is block-buffered: writing it must not slow down the
// answers. It is flushed at every exit of this program, including the
// vanishing one.
void line(const std::string& s) { fprintf(out, "%s\n", s.c_str()); }

// Also called by the watchdog thread while the main thread waits in a read:
// the transcript stays locked to the end, so nothing follows this line.
[[noreturn]] void finishWithTimeout(const std::string& what) {
  flockfile(out);
  line("timeout " + what);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  fflush(out);
  _exit(2);
}

// Ends the program with "timeout <what>" when a read waits longer than the
// time-out (checked every 10 ms on a thread of its own).
class Watchdog {
 public:
  void arm(const std::string& what) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (what != what_) what_ = what;
    }
    deadline_.store(nowMs() + timeoutSeconds * 1000L, std::memory_order_release);
    if (!started_) {
      started_ = true;
      std::thread([this] { watch(); }).detach();
    }
  }
  void disarm() { deadline_.store(0, std::memory_order_release); }

 private:
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  [[noreturn]] void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int64_t deadline = deadline_.load(std::memory_order_acquire);
      if (deadline != 0 && nowMs() > deadline) {
        std::string what;
        {
          std::lock_guard<std::mutex> guard(lock_);
          what = what_;
        }
        finishWithTimeout(what);
      }
    }
  }
  std::atomic<int64_t> deadline_{0};
  std::mutex lock_;
  std::string what_;
  bool started_ = false;
};
Watchdog watchdog;

// Bytes read from retriever's output but not yet taken: a message's type
// and payload usually arrive in one read.
uint8_t pending[4096];
size_t pendingStart = 0, pendingEnd = 0;

// Reads exactly n bytes; false at end of input. Each wait for bytes is
// limited to the time-out.
bool readExactly(int fd, void* buf, size_t n, const std::string& what) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    if (pendingStart < pendingEnd) {
      size_t take = std::min(n - got, pendingEnd - pendingStart);
      memcpy(p + got, pending + pendingStart, take);
      pendingStart += take;
      got += take;
      continue;
    }
    // A plain blocking read: the watchdog thread ends a wait that outlasts
    // the time-out, so an answer costs no poll before its read.
    watchdog.arm(what);
    ssize_t k = read(fd, pending, sizeof pending);
    watchdog.disarm();
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    pendingStart = 0;
    pendingEnd = static_cast<size_t>(k);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

uint64_t be(const uint8_t* b, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

std::string quote(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

bool readU32(int fd, uint32_t* v, const std::string& what) {
  uint8_t b[4];
  if (!readExactly(fd, b, 4, what)) return false;
  *v = static_cast<uint32_t>(be(b, 4));
  return true;
}

bool readU64(int fd, uint64_t* v, const std::string& what) {
  uint8_t b[8];
  if (!readExactly(fd, b, 8, what)) return false;
  *v = be(b, 8);
  return true;
}

// A string field: present flag, UInt64 length, bytes. Absent prints as null.
bool readString(int fd, std::string* text, const std::string& what) {
  uint8_t flag;
  if (!readExactly(fd, &flag, 1, what)) return false;
  if (!flag) {
    *text = "null";
    return true;
  }
  uint64_t n;
  if (!readU64(fd, &n, what)) return false;
  if (n > (1u << 30)) return false;
  std::string s(n, '\0');
  if (n && !readExactly(fd, s.data(), n, what)) return false;
  *text = quote(s);
  return true;
}

std::string readFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(2);
  }
  std::string s;
  char buf[65536];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
  fclose(f);
  return s;
}

std::string defaultRetrieverPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "retriever";
  std::string self(buf, static_cast<size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));          // .../Contents/MacOS
  std::string contents = dir.substr(0, dir.rfind('/'));       // .../Contents
  return contents + "/Resources/retriever";
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordPath = nullptr;
  std::string retriever = defaultRetrieverPath();
  long cancelAt = -1, cancelType = -1, closeStdinAt = -1, closeStdoutAfter = -1, vanishAt = -1, killAt = -1;
  std::string cancelText;
  long cancelTextCount = 1;
  uint32_t logLevel = 3;
  long long processLimit = -1, addressSpaceLimit = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "missing value for %s\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--record") recordPath = next();
    else if (a == "--retriever") retriever = next();
    else if (a == "--cancel-at") cancelAt = atol(next());
    else if (a == "--cancel-type") cancelType = atol(next());
    else if (a == "--cancel-text") cancelText = next();
    else if (a == "--cancel-text-count") cancelTextCount = atol(next());
    else if (a == "--log-level") logLevel = static_cast<uint32_t>(atol(next()));
    else if (a == "--timeout") timeoutSeconds = atoi(next());
    else if (a == "--close-stdin-at") closeStdinAt = atol(next());
    else if (a == "--close-stdout-after") closeStdoutAfter = atol(next());
    else if (a == "--vanish-at") vanishAt = atol(next());
    else if (a == "--kill-at") killAt = atol(next());
    else if (a == "--limit-processes") processLimit = atoll(next());
    else if (a == "--limit-address-space") addressSpaceLimit = atoll(next());
    else if (a == "--transcript") {
      out = fopen(next(), "w");
      if (!out) {
        perror("transcript");
        return 2;
      }
    } else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    perror("pipe");
    return 2;
  }
  child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    for (auto [resource, limit] : {std::pair<int, long long>{RLIMIT_NPROC, processLimit},
                                   std::pair<int, long long>{RLIMIT_AS, addressSpaceLimit}}) {
      if (limit < 0) continue;
      const rlimit value{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (setrlimit(resource, &value) != 0) {
        perror("setrlimit");
        _exit(127);
      }
    }
    execl(retriever.c_str(), retriever.c_str(), static_cast<char*>(nullptr));
    perror("exec");
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  int w = toChild[1], r = fromChild[0];
  line("retriever-pid " + std::to_string(child));

  // The first four bytes are the pid, unless the parent check failed, in
  // which case message 6 comes first: its type (6) cannot be mistaken for a
  // pid of this process tree only by luck, so tell them apart by the child's
  // own pid.
  bool stdinOpen = true, stdoutOpen = true;
  uint32_t first;
  bool haveFirst = readU32(r, &first, "pid");
  bool firstIsMessage = false;
  if (haveFirst) {
    if (static_cast<pid_t>(first) == child) {
      line("pid " + std::to_string(first));
      if (recordPath) {
        std::string record = readFile(recordPath);
        if (writeAll(w, record.data(), record.size())) line("record-written");
        else line("record-write-failed");
      } else {
        close(w);
        stdinOpen = false;
        line("stdin-closed");
      }
      if (closeStdoutAfter == 0) {
        close(r);
        stdoutOpen = false;
        line("stdout-closed");
      }
    } else {
      firstIsMessage = true;
    }
  }

  long count = 0;
  long cancelTextSeen = 0;
  bool cancelling = false;
  while (stdoutOpen) {
    uint32_t type;
    if (firstIsMessage) {
      type = first;
      firstIsMessage = false;
    } else if (!haveFirst || !readU32(r, &type, "message")) {
      line("eof");
      break;
    }
    ++count;
    std::string payload, a, b;
    bool ok = true;
    uint64_t n;
    switch (type) {
      case 1: ok = readString(r, &a, "payload"); payload = a; break;
      case 2:
      case 3: ok = readU64(r, &n, "payload"); payload = std::to_string(n); break;
      case 4: ok = readString(r, &a, "payload") && readString(r, &b, "payload"); payload = a + " " + b; break;
      case 5:
      case 7: break;
      case 6: {
        ok = readString(r, &a, "payload") && readU64(r, &n, "payload") && readString(r, &b, "payload");
        payload = a + " " + std::to_string(static_cast<int64_t>(n)) + " " + b;
        break;
      }
      default:
        line("bad-message-type " + std::to_string(type));
        kill(child, SIGKILL);
        ok = false;
    }
    if (!ok) {
      line("eof-in-message");
      break;
    }
    line("msg " + std::to_string(count) + " " + std::to_string(type) + (payload.empty() ? "" : " " + payload));
    if (count == vanishAt) {
      line("vanished");
      fflush(out);
      _exit(3);
    }
    if (count == killAt) {
      kill(child, SIGKILL);
      line("killed");
      break;
    }
    if (count == closeStdinAt) {
      close(w);
      stdinOpen = false;
      line("stdin-closed");
      continue;
    }
    if (!stdinOpen) continue;
    if (count == cancelAt || static_cast<long>(type) == cancelType) cancelling = true;
    // `a` is the quoted text: compared with the quoted prefix less its
    // closing quote.
    if (type == 1 && !cancelText.empty()) {
      std::string quotedPrefix = quote(cancelText);
      quotedPrefix.pop_back();
      if (a.rfind(quotedPrefix, 0) == 0 && ++cancelTextSeen >= cancelTextCount) cancelling = true;
    }
    // The read end goes before the answer does, so that whatever retriever
    // writes after the answer meets a closed pipe.
    const bool closeStdoutNow = count == closeStdoutAfter;
    if (closeStdoutNow) close(r);
    uint8_t answer[5] = {static_cast<uint8_t>(cancelling ? 1 : 0),
                         static_cast<uint8_t>(logLevel >> 24), static_cast<uint8_t>(logLevel >> 16),
                         static_cast<uint8_t>(logLevel >> 8), static_cast<uint8_t>(logLevel)};
    if (!writeAll(w, answer, sizeof answer)) {
      line("answer-write-failed");
      break;
    }
    line(std::string("answer ") + (cancelling ? "1" : "0") + " " + std::to_string(logLevel));
    if (closeStdoutNow) {
      stdoutOpen = false;
      line("stdout-closed");
    }
    if (type == 7) {
      // Nothing follows message 7: the next read must see the end.
      uint8_t extra;
      if (readExactly(r, &extra, 1, "end")) line("bytes-after-end");
      break;
    }
  }
  if (stdinOpen) close(w);
  int status = 0;
  // The wait for the exit has the same limit as a read. It wakes as soon as
  // the child exits (through a pidfd), so that timing this program times
  // retriever and not a polling step; without pidfds it polls every 1 ms.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&pfd, 1, timeoutSeconds * 1000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) finishWithTimeout("exit");
    close(pidfd);
  }
  rusage usage{};
  for (long waited = 0;; ++waited) {
    pid_t p = wait4(child, &status, WNOHANG, &usage);
    if (p == child) break;
    if (waited >= timeoutSeconds * 1000L) finishWithTimeout("exit");
    usleep(1000);
  }
  if (WIFEXITED(status)) line("exit " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status)) line("signal " + std::to_string(WTERMSIG(status)));
  // Told here, where it is retriever's own: a process's peak counts the
  // pages it had when it was forked, so what the test that started this
  // one sees also holds the test's size.
  line("peak-rss " + std::to_string(usage.ru_maxrss));
  return 0;
}

/*
 * Starts a tool with fork and execve, then watches two things at once: the pipe that carries its
 * output and the end of the process itself. Both matter, since a tool can close its output and run
 * on, or end while a process it started still holds the pipe. The child stays unreaped while the
 * loop runs; only afterwards does waitpid collect the status, which becomes the returned number or
 * an error. The public run overloads differ only in the limits they hand to runTool.
 */
#include "commandline/lib/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "commandline/lib/CleanStart.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// The exit status of a child that could not take its session, its
// standard input or its file-size limit.
constexpr int kSetupFailedStatus = 126;
// Once the tool has ended, how long what its killed group still writes is
// read.
constexpr auto kDrainTime = std::chrono::seconds(1);
// Without a process descriptor, how often the end of the tool is looked for.
constexpr int kEndPollMilliseconds = 10;
// Output past this is still read but dropped, so that a talkative tool does not block on a full
// pipe. The size is tested before a chunk of up to 4096 bytes is added, so the text can reach
// 65535 + 4096 = 69631 bytes.
constexpr size_t kMaxLoggedOutput = 65536;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended; it is left to be reaped, so its process
// group id cannot name another group meanwhile.
bool hasEnded(pid_t pid) {
  // waitid also returns 0 while the child is still running; si_pid then stays 0, so the comparison
  // with pid tells the two cases apart.
  siginfo_t info {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::optional<int> runTool(const std::string& path, const std::vector<std::string>& arguments,
                           const Task::Limits& limits, Error* error) {
  std::vector<std::string> args;
  args.push_back(path);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char pathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char langVariable[] = "LANG=C";
  char* envp[] = {pathVariable, langVariable, nullptr};

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    setError(error, Error::make(kUnixErrorDomain, errno, "pipe: %s", strerror(errno)));
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) {
    CleanStart::resetSignalsForExec();
    // A fresh child never leads a process group, so setsid succeeds.
    if (setsid() < 0) _exit(kSetupFailedStatus);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0) _exit(kSetupFailedStatus);
    dup2(out[1], 1);
    dup2(out[1], 2);
    closefrom(3);
    if (limits.fileSize) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*limits.fileSize);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kSetupFailedStatus);
    }
    execve(path.c_str(), argv.data(), envp);
    _exit(127);
  }
  int forkErrno = errno;
  // While this process kept a write end open, read would never report the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    setError(error, Error::make(kUnixErrorDomain, forkErrno, "fork: %s", strerror(forkErrno)));
    return std::nullopt;
  }

  const int pidfd = pidfdOpen(pid);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.timeLimitSeconds);
  Clock::time_point drainEnd = deadline;
  std::string output;
  bool outputOpen = true, ended = false, timedOut = false;
  while (outputOpen || !ended) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timedOut = !ended;
      break;
    }
    if (ended && now >= drainEnd) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>((ended ? drainEnd : deadline) - now).count();
    // The cast rounds down, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
    // spinning with 0.
    int wait = static_cast<int>(std::min<long long>(left + 1, 60000));
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {out[0], POLLIN, 0};
    if (!ended && pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (!ended && pidfd < 0) wait = std::min(wait, kEndPollMilliseconds);
    if (poll(fds, count, wait) < 0 && errno != EINTR) break;
    if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n > 0 && output.size() < kMaxLoggedOutput) output.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) outputOpen = false;
    }
    if (!ended && hasEnded(pid)) {
      ended = true;
      // Nothing the tool started outlives it.
      kill(-pid, SIGKILL);
      // A process that moved to another group survives the kill and may hold the pipe open, so
      // reading stops at this time at the latest.
      drainEnd = std::min(deadline, Clock::now() + kDrainTime);
    }
  }
  if (timedOut) {
    // The group exists only once the child has called setsid; the second kill reaches a child that
    // has not got that far.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  close(out[0]);
  if (pidfd >= 0) close(pidfd);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      setError(error, Error::make(kUnixErrorDomain, e, "waitpid(%@): %s", path, strerror(e)));
      return std::nullopt;
    }
  }
  if (!output.empty()) VTLogDebug("%@: %@", path, output);
  if (timedOut) {
    setError(error, Error::make(Task::errorDomain(), kErrorTimeout, "%@ did not end within %d seconds and was stopped",
                                path, limits.timeLimitSeconds));
    return std::nullopt;
  }
  if (WIFEXITED(waitStatus)) {
    // 127 is both the child's sign that execve failed and a status a tool may choose itself, so it
    // becomes an error only when the path is not executable; otherwise it is returned like other
    // statuses.
    if (WEXITSTATUS(waitStatus) == 127 && access(path.c_str(), X_OK) != 0) {
      int e = errno;
      setError(error, Error::make(kUnixErrorDomain, e, "cannot run %@: %s", path, strerror(e)));
      return std::nullopt;
    }
    return WEXITSTATUS(waitStatus);
  }
  // For example, SIGKILL (9) gives 137.
  return 128 + WTERMSIG(waitStatus);
}

}  // namespace

std::optional<int> Task::run(const std::string& path, const std::vector<std::string>& arguments,
                             const Limits& limits, Error* error) {
  return runTool(path, arguments, limits, error);
}

std::optional<int> Task::run(const std::string& path, const std::vector<std::string>& arguments, Error* error) {
  return runTool(path, arguments, Limits{}, error);
}

std::optional<int> Task::run(const std::string& path, const std::vector<std::string>& arguments,
                             uint64_t fileSizeLimit, Error* error) {
  Limits limits;
  limits.fileSize = fileSizeLimit;
  return runTool(path, arguments, limits, error);
}

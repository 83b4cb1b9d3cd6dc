#include "commandline/lib/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commandline/lib/CleanStart.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// The exit status of a child that could not take its file-size limit.
constexpr int kNoLimitStatus = 126;

std::optional<int> runTool(const std::string& path, const std::vector<std::string>& arguments,
                           std::optional<uint64_t> fileSizeLimit, Error* error) {
  std::vector<std::string> args;
  args.push_back(path);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char pathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char langVariable[] = "LANG=C";
  char* envp[] = {pathVariable, langVariable, nullptr};

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    setError(error, Error::make(kUnixErrorDomain, errno, "pipe: %s", strerror(errno)));
    return std::nullopt;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    setError(error, Error::make(kUnixErrorDomain, e, "pipe: %s", strerror(e)));
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) {
    CleanStart::resetSignalsForExec();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    closefrom(3);
    if (fileSizeLimit) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kNoLimitStatus);
    }
    execve(path.c_str(), argv.data(), envp);
    _exit(127);
  }
  int forkErrno = errno;
  close(in[0]);
  close(in[1]);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    setError(error, Error::make(kUnixErrorDomain, forkErrno, "fork: %s", strerror(forkErrno)));
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      setError(error, Error::make(kUnixErrorDomain, e, "waitpid(%@): %s", path, strerror(e)));
      return std::nullopt;
    }
  }
  if (!output.empty()) VTLogDebug("%@: %@", path, output);
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 127 && access(path.c_str(), X_OK) != 0) {
      int e = errno;
      setError(error, Error::make(kUnixErrorDomain, e, "cannot run %@: %s", path, strerror(e)));
      return std::nullopt;
    }
    return WEXITSTATUS(waitStatus);
  }
  return 128 + WTERMSIG(waitStatus);
}

}  // namespace

std::optional<int> Task::run(const std::string& path, const std::vector<std::string>& arguments, Error* error) {
  return runTool(path, arguments, std::nullopt, error);
}

std::optional<int> Task::run(const std::string& path, const std::vector<std::string>& arguments,
                             uint64_t fileSizeLimit, Error* error) {
  return runTool(path, arguments, fileSizeLimit, error);
}

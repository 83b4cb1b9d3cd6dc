/*
 * Forks a child that changes to the given user and executes the application, while the parent
 * waits on a pipe to learn how that went. A failed step in the child writes a ChildFailure into
 * the pipe; a successful exec closes it instead, so the parent reads end of file. Order matters in
 * the child: the group changes need the root rights that setresuid gives up, and the status pipe
 * moves to descriptor 3 before everything from 4 up is closed.
 */
#include "commandline/lib/ApplicationOpener.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commandline/lib/CleanStart.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

// What went wrong in the child, sent back through the status pipe.
struct ChildFailure {
  int step;
  int err;
};

// Indexed by ChildFailure::step, so the order must match the numbers passed to childFail; 5 also
// covers moving the status pipe.
const char* const kSteps[] = {"setsid", "setgroups", "setresgid", "setresuid", "drop root", "/dev/null", "chdir", "exec"};

[[noreturn]] void childFail(int fd, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = write(fd, &failure, sizeof(failure));
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers the child inherited from the parent.
  _exit(127);
}

}  // namespace

bool ApplicationOpener::open(const std::string& executable, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                             const std::vector<std::string>& environment, Error* error) {
  if (uid == 0) {
    setError(error, Error::make(errorDomain(), -1, "not opening %@ as root", executable));
    return false;
  }
  // Made before the fork: the child only makes async-signal-safe calls.
  std::vector<char*> envp;
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    setError(error, Error::make(kUnixErrorDomain, errno, "pipe: %s", strerror(errno)));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(status[0]);
    close(status[1]);
    setError(error, Error::make(kUnixErrorDomain, e, "fork: %s", strerror(e)));
    return false;
  }
  if (pid == 0) {
    close(status[0]);
    if (setsid() < 0) childFail(status[1], 0);
    if (setgroups(groups.size(), groups.data()) != 0) childFail(status[1], 1);
    if (setresgid(gid, gid, gid) != 0) childFail(status[1], 2);
    if (setresuid(uid, uid, uid) != 0) childFail(status[1], 3);
    // setuid(0) has to fail here: if it succeeds, root can still be regained, and that counts as
    // an error. errno is set by hand because the id comparisons set none.
    if (geteuid() != uid || getuid() != uid || getegid() != gid || setuid(0) == 0) {
      errno = EPERM;
      childFail(status[1], 4);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) childFail(status[1], 5);
    if (chdir("/") != 0) childFail(status[1], 6);
    CleanStart::resetSignalsForExec();
    // Only the status pipe stays open, as descriptor 3, closed by exec.
    if (status[1] != 3 && (dup2(status[1], 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0)) childFail(status[1], 5);
    closefrom(4);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    execve(executable.c_str(), argv, envp.data());
    childFail(3, 7);
  }
  // The parent's own write end would keep the pipe open, and the read below would not see end of
  // file.
  close(status[1]);
  ChildFailure failure{};
  ssize_t n;
  while ((n = read(status[0], &failure, sizeof(failure))) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof(failure))) {
    waitpid(pid, nullptr, 0);
    setError(error, Error::make(kUnixErrorDomain, failure.err, "failed to open %@ (%s): %s", executable,
                                kSteps[failure.step], strerror(failure.err)));
    return false;
  }
  // The pipe closed at the exec: the application runs.
  return true;
}

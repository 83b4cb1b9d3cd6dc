#include "commandline/lib/CleanStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "keelson/platform/PasswordEntry.h"

namespace {

// A caller's resource limits would cut root's work short at a point of the
// caller's choosing: a small file-size limit ends a copy into the bundle
// half-way (SIGXFSZ), a small address-space or descriptor limit fails an
// allocation or an open in the middle of an install. The soft limits go up
// to their hard limits, and the hard limits to unlimited where root may
// raise them. The stack gets the usual 8 MiB at least, not unlimited: an
// unlimited stack changes the memory layout of every program started. Core
// files of a root process are never written.
void raiseLimit(int resource, rlim_t wanted) {
  struct rlimit limit {};
  if (getrlimit(resource, &limit) != 0) return;
  struct rlimit raised {wanted, wanted};
  if (wanted != RLIM_INFINITY && limit.rlim_max != RLIM_INFINITY && limit.rlim_max > wanted) {
    raised.rlim_max = limit.rlim_max;
  }
  if (limit.rlim_cur != RLIM_INFINITY && (wanted == RLIM_INFINITY || limit.rlim_cur < wanted) &&
      setrlimit(resource, &raised) != 0 && limit.rlim_cur != limit.rlim_max) {
    // Without the right to raise a hard limit, the soft one goes as far
    // as it may.
    limit.rlim_cur = (wanted != RLIM_INFINITY && limit.rlim_max > wanted) ? wanted : limit.rlim_max;
    setrlimit(resource, &limit);
  }
}

void resetResourceLimits() {
  for (int resource : {RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_DATA}) raiseLimit(resource, RLIM_INFINITY);
  raiseLimit(RLIMIT_STACK, 8 * 1024 * 1024);
  // The kernel refuses an unlimited descriptor count: the hard limit is
  // what the system allows.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  struct rlimit noCore {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

}  // namespace

void CleanStart::begin(uid_t actingFor) {
  umask(022);
  resetResourceLimits();
  // The caller's working folder may be one they can remove or replace;
  // every path the programs use is absolute, so a failure here changes
  // nothing.
  [[maybe_unused]] int ignored = chdir("/");

  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
  closefrom(3);

  resetSignalsForExec();

  // The password entry is read before the environment goes: nothing in
  // the lookup is taken from it in a set-user-ID run anyway.
  std::optional<PasswordEntry> entry = PasswordEntry::forUser(actingFor);
  std::string home = entry ? entry->home : "", name = entry ? entry->name : "";

  clearenv();
  setenv("PATH", kPath, 1);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (!name.empty()) {
    setenv("USER", name.c_str(), 1);
    setenv("LOGNAME", name.c_str(), 1);
  }
}

void CleanStart::resetSignalsForExec() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

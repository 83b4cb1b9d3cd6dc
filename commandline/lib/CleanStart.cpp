#include "commandline/lib/CleanStart.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

void CleanStart::begin(uid_t actingFor) {
  umask(022);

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
  std::string home, name;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(actingFor, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc == 0 && result) {
      if (result->pw_dir) home = result->pw_dir;
      if (result->pw_name) name = result->pw_name;
    }
    break;
  }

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

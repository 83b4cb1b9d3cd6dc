#include "commandline/lib/CleanStart.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "keelson/platform/PasswordEntry.h"

namespace {

std::string startFailure;
CleanStart::Caller startCaller;
std::vector<std::string> startUserEnvironment;
// The process the parent started, and that parent; unset until begin.
std::optional<pid_t> startedProcess;
std::optional<pid_t> parentProcess;
// True in the child that does a root run's work (leaveCallersSession).
bool forked = false;

// A caller's resource limits would cut root's work short at a point of the
// caller's choosing: a small file-size limit ends a copy into the bundle
// half-way (SIGXFSZ), a small CPU-time limit ends the run (SIGXCPU), a
// small address-space or descriptor limit fails an allocation or an open in
// the middle of an install. The soft limits go up to their hard limits, and
// the hard limits to unlimited where root may raise them. The stack gets
// the usual 8 MiB at least, not unlimited: an unlimited stack changes the
// memory layout of every program started. Core files of a root process are
// never written.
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

// The most descriptors the kernel lets a process have.
rlim_t systemDescriptorMaximum() {
  rlim_t maximum = 0;
  if (FILE* f = fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long value = 0;
    if (fscanf(f, "%llu", &value) == 1) maximum = static_cast<rlim_t>(value);
    fclose(f);
  }
  return maximum;
}

void resetResourceLimits() {
  for (int resource : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_DATA}) raiseLimit(resource, RLIM_INFINITY);
  raiseLimit(RLIMIT_STACK, 8 * 1024 * 1024);
  // The kernel refuses an unlimited descriptor count: the hard limit goes
  // to what the system allows, the soft one to the hard one.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t maximum = systemDescriptorMaximum();
    struct rlimit raised {maximum, maximum};
    if (maximum <= files.rlim_max || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < CleanStart::kMinimumDescriptors &&
      startFailure.empty()) {
    startFailure = "the descriptor limit is " + std::to_string(static_cast<unsigned long long>(files.rlim_cur)) +
                   ", below the " + std::to_string(static_cast<unsigned long long>(CleanStart::kMinimumDescriptors)) +
                   " descriptors this program needs, and it cannot be raised";
  }
  struct rlimit noCore {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

void recordCaller() {
  startCaller.uid = getuid();
  startCaller.gid = getgid();
  int count = getgroups(0, nullptr);
  if (count > 0) {
    startCaller.groups.resize(static_cast<size_t>(count));
    count = getgroups(count, startCaller.groups.data());
    startCaller.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
}

// Root's own ids, real, effective and saved, with root's group alone: the
// caller of a set-user-ID run may no longer signal, trace or re-limit it.
void takeRootIds() {
  const gid_t rootGroup[] = {0};
  if (setgroups(1, rootGroup) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
    startFailure = std::string("failed to take root's user and group ids: ") + strerror(errno);
    return;
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid || euid || suid || rgid ||
      egid || sgid) {
    startFailure = "failed to take root's user and group ids";
  }
}

// The process the caller started only waits for the run and passes on how
// it ended. It stays in the caller's session and process group, where the
// caller's terminal reaches it, so it ignores every signal a terminal
// sends; nothing else can reach it, as it holds root's ids. It holds none
// of the caller's descriptors.
[[noreturn]] void waitForRun(pid_t run) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) signal(sig, SIG_IGN);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) dup2(null, fd);
  }
  if (null > 2) close(null);
  int status = 0;
  while (waitpid(run, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // Ended by a signal: end by the same one, so the caller sees what it
  // would have seen without the extra process.
  int sig = WTERMSIG(status);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), sig);
  _exit(128 + sig);
}

// A root run leaves its caller's session, so that no terminal of the
// caller can stop, interrupt or hang up what root does. setsid() fails for
// a process group leader (a shell makes each job one), so the work goes to
// a child, which never leads a group: it makes a session of its own with
// no controlling terminal, and everything it starts is in that session.
// The child ends with the waiting parent (root may end the run through
// the process its parent knows).
void leaveCallersSession() {
  pid_t run = fork();
  if (run < 0) {
    startFailure = std::string("failed to leave the caller's session: fork: ") + strerror(errno);
    return;
  }
  if (run > 0) waitForRun(run);
  forked = true;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != *startedProcess) _exit(1);
  if (setsid() < 0) {
    startFailure = std::string("failed to leave the caller's session: setsid: ") + strerror(errno);
    return;
  }
  // Standard input and output are the parent's pipes; standard error is no
  // part of them, and a caller's terminal there could hold up every write.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 2);
    if (null != 2) close(null);
  }
}

// The scheduling a caller chose (an idle or batch policy, a high nice
// value, an idle I/O class, one slow CPU) would make every race against
// the run easy to win: the normal policy, nice value 0, the normal I/O
// priority and every CPU.
void resetScheduling() {
  struct sched_param normal {};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);
  // IOPRIO_WHO_PROCESS, this process, IOPRIO_CLASS_NONE (from the nice value).
  syscall(SYS_ioprio_set, 1, 0, 0);
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  if (cpus <= 0) return;
  cpu_set_t* all = CPU_ALLOC(static_cast<size_t>(cpus));
  if (!all) return;
  size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
  CPU_ZERO_S(size, all);
  for (long cpu = 0; cpu < cpus; ++cpu) CPU_SET_S(static_cast<size_t>(cpu), size, all);
  sched_setaffinity(0, size, all);
  CPU_FREE(all);
}

}  // namespace

void CleanStart::begin(uid_t actingFor) {
  startedProcess = getpid();
  parentProcess = getppid();
  recordCaller();
  umask(022);
  resetSignalsForExec();
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
  // Before anything else is opened: a caller's descriptors could fill a
  // low limit.
  closefrom(3);
  const bool root = geteuid() == 0;
  if (root) {
    takeRootIds();
    resetScheduling();
  }
  // Before the fork: a caller's limit (CPU time) must not end the waiting
  // process either, which would end the run with it.
  resetResourceLimits();
  if (root && startFailure.empty()) leaveCallersSession();
  // The caller's working folder may be one they can remove or replace;
  // every path the programs use is absolute, so a failure here changes
  // nothing.
  [[maybe_unused]] int ignored = chdir("/");

  // The password entries are read before the environment goes: nothing in
  // the lookup is taken from it in a set-user-ID run anyway.
  auto environmentOf = [](uid_t uid) {
    std::optional<PasswordEntry> entry = PasswordEntry::forUser(uid);
    std::vector<std::string> variables = {std::string("PATH=") + kPath};
    if (entry && !entry->home.empty()) variables.push_back("HOME=" + entry->home);
    if (entry && !entry->name.empty()) {
      variables.push_back("USER=" + entry->name);
      variables.push_back("LOGNAME=" + entry->name);
    }
    return variables;
  };
  startUserEnvironment = environmentOf(actingFor);
  const bool rootRun = getuid() == 0 && geteuid() == 0;
  std::vector<std::string> own = rootRun ? environmentOf(0) : startUserEnvironment;

  clearenv();
  for (const std::string& variable : own) {
    size_t equals = variable.find('=');
    setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1);
  }
}

const std::string& CleanStart::failure() { return startFailure; }

const CleanStart::Caller& CleanStart::caller() { return startCaller; }

const std::vector<std::string>& CleanStart::userEnvironment() { return startUserEnvironment; }

pid_t CleanStart::startedPid() { return startedProcess.value_or(getpid()); }

pid_t CleanStart::parentPid() { return parentProcess.value_or(getppid()); }

bool CleanStart::parentHasEnded() {
  if (!forked) return getppid() != parentPid();
  // The parent of the waiting process: a parent that ends hands it to a
  // new one at once.
  std::string stat;
  if (FILE* f = fopen(("/proc/" + std::to_string(startedPid()) + "/stat").c_str(), "re")) {
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    stat.assign(buf, n);
    fclose(f);
  }
  // "pid (command) state ppid ...": the command may hold any character.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return true;
  int parent = 0;
  char state = 0;
  if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) != 2) return true;
  return parent != parentPid();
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

#pragma once
// The start of the programs that run as root on a user's behalf
// (kiv_updater, kiv_mover), so that nothing of their caller's choosing
// steers them. Libraries read variables such as SSLKEYLOGFILE, the proxy
// variables, OPENSSL_CONF, CURL_HOME or TMPDIR with plain getenv, so a
// variable our own code does not use would still steer root; a caller's
// umask would shape the modes of every file root makes; an inherited
// descriptor would reach the tools root starts; ignored or blocked signals
// would be passed on to them.
//
// begin(), first thing in main, before anything else (logging, libcurl,
// OpenSSL) is set up:
// - the caller's real user, group and supplementary groups are recorded
//   (caller()), and so is the environment an application opened for the
//   user acted for gets (userEnvironment());
// - a root run (effective uid 0) then takes root as its real, effective
//   and saved user and group ids, with root's group alone as its
//   supplementary groups, so that a plain user who started a set-user-ID
//   program can no longer signal, stop or trace it; it goes back to the
//   normal scheduling policy, nice value 0, the normal I/O priority and
//   every CPU; and it leaves its caller's session and terminal, whatever its
//   process group: the process the caller started forks once and only
//   waits for the child, ignoring the terminal's signals (SIGHUP, SIGINT,
//   SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU), with its standard descriptors on
//   /dev/null, and then ends as the child ended (the same exit status, or
//   the same signal); the child, which never leads a process group, makes a
//   session of its own without a controlling terminal (setsid), with its
//   standard error on /dev/null (standard input and output stay: they are
//   the parent's pipes), does the work (begin returns in it), and is killed
//   when the waiting process ends (PR_SET_PDEATHSIG);
// - standard input, output and error are open (on /dev/null when the
//   caller closed them, so no file the program opens later takes their
//   numbers), every other descriptor is closed;
// - umask 022; the working folder is "/";
// - the file-size, address-space, data and descriptor limits are raised
//   as far as root may (the descriptor limit up to the system's
//   /proc/sys/fs/nr_open), the stack to 8 MiB at least (so a caller cannot
//   cut an install short), and no core file is written;
// - every signal has its default disposition and none is blocked;
// - the environment holds only PATH=/usr/bin:/bin and HOME, USER and
//   LOGNAME from the password entry of root in a root run (its logs and
//   settings are root's own, never those of the user it acts for), of the
//   user the program acts for otherwise.
//
// failure() is the reason the run must end at once: root's ids could not
// be taken, the caller's session could not be left, or the descriptor
// limit stays below kMinimumDescriptors. The
// caller logs it once logging is set up and ends before doing anything.
//
// startedPid() is the process id the parent knows the program by (the
// waiting process of a root run, else getpid()); parentPid() is the
// process that started the program, and parentHasEnded() tells whether it
// has ended since (the process it started then has another parent). Before
// begin they are getpid(), getppid() and whether getppid() changed.
//
// resetSignalsForExec() gives a forked child the default dispositions and
// an empty signal mask before it runs another program; it only makes
// async-signal-safe calls.
//
// One thread (begin runs before any other exists); what it records is set
// once and only read afterwards.
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

class CleanStart {
 public:
  CleanStart() = delete;

  static constexpr const char* kPath = "/usr/bin:/bin";
  // The descriptors a run needs at most at one time: the pipes, the log,
  // the folder locks, a TLS connection, the tools it starts and the tree
  // walks, with room to spare.
  static constexpr rlim_t kMinimumDescriptors = 64;

  struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the caller's own supplementary groups
  };

  static void begin(uid_t actingFor);
  // Empty unless the run must end (see above).
  static const std::string& failure();
  // The real ids the program was started with, before begin changed them.
  static const Caller& caller();
  // PATH, HOME, USER and LOGNAME ("NAME=value") of the user acted for.
  static const std::vector<std::string>& userEnvironment();

  static pid_t startedPid();
  static pid_t parentPid();
  static bool parentHasEnded();

  static void resetSignalsForExec();
};

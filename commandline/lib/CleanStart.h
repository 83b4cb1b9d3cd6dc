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
// - standard input, output and error are open (on /dev/null when the
//   caller closed them, so no file the program opens later takes their
//   numbers), every other descriptor is closed;
// - umask 022; the working folder is "/";
// - the file-size, address-space, data and descriptor limits are raised
//   as far as root may, the stack to 8 MiB at least (so a caller cannot cut
//   an install short), and no core file is written;
// - every signal has its default disposition and none is blocked;
// - the environment holds only PATH=/usr/bin:/bin and, from the password
//   entry of the user the program acts for, HOME, USER and LOGNAME.
//
// resetSignalsForExec() gives a forked child the default dispositions and
// an empty signal mask before it runs another program; it only makes
// async-signal-safe calls.
//
// One thread (begin runs before any other exists); no state.
#include <sys/types.h>

class CleanStart {
 public:
  CleanStart() = delete;

  static constexpr const char* kPath = "/usr/bin:/bin";

  static void begin(uid_t actingFor);
  static void resetSignalsForExec();
};

// kiv_updater: run as root by the application or its agent with one
// command ("setpermissions", "clearpermissions" or "installupdate uid gid
// YES|NO") and pipes on standard input and output.
//
// Exit statuses: 0 once a command ran; 1 for a start that could not be made
// clean (CleanStart::failure), a wrong program path, a missing or unknown
// command, an "installupdate" without its three arguments or with an id
// that is no id (KivUpdater::idArgument), a pipe failure or an exception
// outside of a command (logged);
// 2 when not root or started by a wrong parent.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "commandline/lib/CaughtException.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/KivUpdater.h"
#include "keelson/platform/ProgramName.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/shared/VTLog.h"

namespace {

// The most bytes of a refused id argument that its log line shows.
constexpr size_t kMaxIdArgumentShown = 64;

// The user this run acts for: its real user; when root itself started
// "installupdate", the user named by its first argument, read as KivUpdater
// reads it (an argument that is no id leaves root, and the run is refused
// below before anything is done).
uid_t userActedFor(int argc, char** argv) {
  uid_t uid = getuid();
  if (uid != 0 || argc < 5 || std::string(argv[1]) != "installupdate") return uid;
  return KivUpdater::idArgument(argv[2]).value_or(uid);
}

int runCommand(int argc, char** argv) {
  // Before anything else: nothing of the caller's environment, umask,
  // descriptors or signal state steers this root program.
  CleanStart::begin(userActedFor(argc, argv));
  // The install stops the agent, which may be this program's parent.
  signal(SIGHUP, SIG_IGN);
  // A parent that has gone must show as a failed write (exit status 1),
  // not as a death by signal.
  signal(SIGPIPE, SIG_IGN);
  VTLog::sharedVTLog().setVTLogLevel(5);
  if (!CleanStart::failure().empty()) {
    VTLogError("kiv_updater cannot run: %@", CleanStart::failure());
    SystemLog::write("kiv_updater cannot run: " + CleanStart::failure());
    return 1;
  }

  // The path this program really runs from, never the caller's argument 0.
  std::optional<std::string> exe = ExePath::pathOfExe();
  if (!exe || *exe != InstalledPaths::kUpdater) {
    VTLogError("wrong path for kiv_updater: %@", exe);
    return 1;
  }
  if (geteuid() != 0) {
    VTLogError("must be root");
    return 2;
  }
  if (argc < 2) {
    VTLogError("missing command");
    return 1;
  }
  std::string command = argv[1];
  if (command == "installupdate" && argc < 5) {
    VTLogError("installupdate needs a user id, a group id and YES or NO");
    return 1;
  }
  if (command == "installupdate") {
    for (const auto& [what, text] : {std::pair<const char*, std::string>{"user", argv[2]}, {"group", argv[3]}}) {
      if (!KivUpdater::idArgument(text)) {
        VTLogError("installupdate refuses the %s id '%@': an id is decimal digits only, at most 4294967294", what,
                   textExcerpt(text, kMaxIdArgumentShown));
        return 1;
      }
    }
  }
  {
    KivUpdater updater(command, std::vector<std::string>(argv + 1, argv + argc));
    updater.execute();
  }
  VTLogInfo("%@ exiting", callerTextExcerpt(argc > 0 && argv[0] ? argv[0] : ""));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Its logs and system-log records carry this name, whatever name it was
  // started by.
  ProgramName::set("kiv_updater");
  // A command turns what it meets into its own failure; this is for an
  // exception outside of one (the start, the parent check, the pipe).
  try {
    return runCommand(argc, argv);
  } catch (...) {
    CaughtException::logLastResort("kiv_updater", "running its command");
    return 1;
  }
}

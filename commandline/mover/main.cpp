// kiv_mover: started by the application with pipes on standard input and
// output, it installs the bundle it runs from into "/Applications/Kiv.app"
// and writes its result record. Always exits with status 0, also when an
// exception ends its start (the record then says so).
#include <signal.h>
#include <unistd.h>

#include <string>

#include "commandline/lib/CaughtException.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/KivMover.h"
#include "keelson/platform/ProgramName.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/shared/VTLog.h"

namespace {

// The program's own path without its last three components: for
// <bundle>/Contents/Resources/kiv_mover, the bundle.
std::string bundleOfExe(const std::optional<std::string>& exe) {
  if (!exe) return "";
  std::string path = *exe;
  for (int i = 0; i < 3; ++i) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    path.resize(slash);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // Its logs and system-log records carry this name, whatever name it was
  // started by or its file has.
  ProgramName::set("kiv_mover");
  // The install itself turns what it meets into its record; this is for an
  // exception before it runs.
  bool started = false;
  try {
    // Before anything else: nothing of the caller's environment, umask,
    // descriptors or signal state steers this root program.
    CleanStart::begin(getuid());
    // A parent that has gone must not end the mover before its record is
    // given up on.
    signal(SIGPIPE, SIG_IGN);
    VTLog::sharedVTLog().setVTLogLevel(5);
    SystemLog::write(callerTextExcerpt(argc > 0 && argv[0] ? argv[0] : ""));
    // The bundle is found from the path this program really runs from,
    // never from the caller's argument 0.
    KivMover mover(bundleOfExe(ExePath::pathOfExe()));
    started = true;
    mover.execute();
  } catch (...) {
    CaughtException::logLastResort("kiv_mover", "starting the install");
    if (!started) {
      Error error = CaughtException::error(KivMover::errorDomain(), "starting the install");
      KivMover::writeRecord(nullptr, false, &error);
    }
  }
  return 0;
}

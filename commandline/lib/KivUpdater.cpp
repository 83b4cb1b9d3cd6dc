/*
 * Runs one command per process on behalf of the application or the agent, talking to it over
 * standard input and output. The constructor takes the command line apart; execute() then checks
 * the parent's executable and picks the command. A permission command changes the installed
 * updater, packs the outcome with resultRecord() and sends it through sendToKivAgent(), while an
 * install is handed to update() and reports through the log. A failed exchange on the pipes does
 * not return to its caller: logAndExitError() ends the process.
 */
#include "commandline/lib/KivUpdater.h"

#include <unistd.h>

#include <cstdlib>

#include "commandline/lib/CaughtException.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/InstalledPaths.h"
#include "keelson/shared/HelperPermissions.h"
#include "commandline/lib/SendReceiveTxn.h"
#include "commandline/lib/StagingFolder.h"
#include "keelson/io/BooleanIO.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/FDInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/NSErrorIO.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StickyBit.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

constexpr unsigned kPauseAfterPermissionResultSeconds = 2;

}  // namespace

// Descriptor 1 carries the framed messages, so other output written to it would corrupt the
// exchange.
KivUpdater::KivUpdater(std::string command, std::vector<std::string> args)
    : pipeBIS_(std::make_shared<BufferedInputStream>(std::make_shared<FDInputStream>(0, "stdin"))),
      pipeBOS_(std::make_unique<BufferedOutputStream>(1)),
      ppid_(static_cast<int32_t>(CleanStart::parentPid())),
      command_(std::move(command)) {
  // The arguments are the caller's: only an excerpt of them is written.
  VTLogDebugObj(this, "args: %@", argumentsExcerpt(args));
  // The size test guards args[3]. With fewer arguments both ids stay 0 and launchKivApp_ stays
  // false.
  if (command_ == "installupdate" && args.size() >= 4) {
    uid_ = idArgument(args[1]).value_or(0);
    gid_ = idArgument(args[2]).value_or(0);
    launchKivApp_ = args[3] == "YES";
  }
}

std::optional<uint32_t> KivUpdater::idArgument(const std::string& text) {
  // UINT32_MAX itself is excluded, so "4294967294" is accepted and "4294967295" is refused.
  // Leading zeros pass: "007" gives 7.
  constexpr uint64_t kLargestId = UINT32_MAX - 1;
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the sum from overflowing: value is at most 4294967294 before
    // a step, so at most 42949672949 after it, which 64 bits hold easily.
    if (value > kLargestId) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The order of the writes is the format the parent reads, so a change here needs the same change
// in the reader.
Data KivUpdater::resultRecord(int32_t pid, bool success, const Error* error) {
  Data record;
  IntegerIO::writeInt32(pid, record);
  BooleanIO::write(success, record);
  NSErrorIO::write(error, record);
  return record;
}

void KivUpdater::sendResult(bool success, const Error* error, const std::string& messageType) {
  // The process id the parent started.
  sendToKivAgent(resultRecord(static_cast<int32_t>(CleanStart::startedPid()), success, error), messageType);
}

void KivUpdater::execute() {
  // The parent's path, read while it is still the process that started
  // this program (an ended parent's id may name another process by then).
  std::optional<std::string> parentExe = ExePath::pathForPid(ppid_);
  // This test must come after the lookup: a parent still there now was also there when its path
  // was read. Tested first, the parent could end in between and the path could belong to another
  // process.
  if (CleanStart::parentHasEnded()) parentExe = std::nullopt;
  if (!parentExe || (*parentExe != InstalledPaths::kAppExe && *parentExe != InstalledPaths::kAgentExe)) {
    Error error = Error::make(errorDomain(), -1, "wrong parent exe %@ (expected %@ or %@)", parentExe,
                              InstalledPaths::kAppExe, InstalledPaths::kAgentExe);
    SystemLog::write("wrong parent exe");
    VTLogError("%@", error);
    // If this exchange fails, the process ends inside sendToKivAgent() with status 1 and the exit
    // below is not reached.
    sendResult(false, &error, "result");
    exit(2);
  }

  if (command_ == "setpermissions") {
    Error error;
    bool ok = CaughtException::guard(errorDomain(), "setting the set-user-ID bit", &error,
                                     [&] { return setStickyBitOnSelf(&error); });
    // A failure that left no details is sent as success false with no error, so the reader must go
    // by the Boolean and not by the presence of an error.
    sendResult(ok, ok || error.isEmpty() ? nullptr : &error, "setpermissions result");
    sleep(kPauseAfterPermissionResultSeconds);
    return;
  }
  if (command_ == "clearpermissions") {
    Error error;
    bool ok = CaughtException::guard(errorDomain(), "clearing the set-user-ID bit", &error,
                                     [&] { return clearStickyBitOnSelf(&error); });
    sendResult(ok, ok || error.isEmpty() ? nullptr : &error, "clearpermissions result");
    sleep(kPauseAfterPermissionResultSeconds);
    return;
  }
  if (command_ == "installupdate") {
    Error error;
    // No result record is sent for an install, which itself sets out to stop the application and
    // the agent, one of which is the parent. A failure returns from here just as a success does.
    if (!update(&error)) VTLogError("update failed: %@", error);
    return;
  }
  VTLogError("unknown command '%@'", callerTextExcerpt(command_));
  VTLogWarn("unknown command '%@'; exiting", callerTextExcerpt(command_));
  exit(1);
}

bool KivUpdater::setStickyBitOnSelf(Error* error) {
  // Acts on the fixed installed path, whatever path this process was started from.
  if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(InstalledPaths::kUpdater, error)) {
    return false;
  }
  VTLogDebugObj(this, "successfully set sticky bit and root ownership on %@", InstalledPaths::kUpdater);
  return true;
}

bool KivUpdater::clearStickyBitOnSelf(Error* error) {
  if (!StickyBit::clearStickyBitOnExe(InstalledPaths::kUpdater, error)) return false;
  VTLogDebugObj(this, "successfully removed sticky bit from %@", InstalledPaths::kUpdater);
  return true;
}

std::unique_ptr<BufferedInputStream> KivUpdater::sendToKivAgent(const Data& payload,
                                                                const std::string& messageType) {
  // The lock is still held when logAndExitError() is called below. The mutex is not recursive, so
  // nothing on that path may call sendToKivAgent() again.
  std::lock_guard<std::mutex> guard(lock_);
  SendReceiveTxn txn(payload);
  if (!txn.executeWithOutputStream(*pipeBOS_, *pipeBIS_, messageType)) {
    logAndExitError(txn.error(), stringWithFormat("communication error (message type %@)", messageType));
  }
  return std::make_unique<BufferedInputStream>(
      std::make_shared<DataInputStream>(txn.recvbuf(), "reply from Kiv Agent"));
}

void KivUpdater::logAndExitError(const Error& error, const std::string& description) {
  std::string text = stringWithFormat("logAndExit: error=%@ description=%@", error, description);
  VTLogDebugObj(this, "%@", text);
  SystemLog::write(text);
  // A parent that has ended leaves this process to a new parent; any other
  // pipe failure keeps the one it had.
  if (CleanStart::parentHasEnded()) {
    // The recorded ppid_ is printed because asking the system now would give the new parent's id.
    std::string line = stringWithFormat("parent process %ld exited; kivcommitter exiting.",
                                        static_cast<long>(ppid_));
    VTLogWarn("%@", line);
    SystemLog::write(line);
  } else {
    std::string line = stringWithFormat("pipe error (exiting!): %@", error);
    VTLogError("%@", line);
    SystemLog::write(line);
  }
  // exit() skips the destructors of the run's folders.
  StagingFolder::removeAllOfThisProcess();
  exit(1);
}

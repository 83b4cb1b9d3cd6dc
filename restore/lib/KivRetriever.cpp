#include "restore/lib/KivRetriever.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/FDInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StickyBit.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/shared/VTLog.h"
#include "keelson/platform/SystemLog.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/lib/TemporaryFile.h"

namespace {

const char* const kInstalledRetrieverPath = "/Applications/Kiv.app/Contents/Resources/retriever";

// A text for the parent's pipe: a status, an error text or an error's
// description may carry what a server sent, so each carries a bounded
// excerpt of it.
std::optional<std::string> excerptOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return textExcerpt(*text);
}

std::string lastPathComponentsRemoved(const std::string& path, int count) {
  std::string p = path;
  for (int i = 0; i < count; ++i) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    p.resize(slash);
  }
  return p;
}

// A set-user-ID run acts for its real user: with effective uid 0 and a real
// uid that is not 0, give up root for the real user's groups, gid and uid
// (in that order, each checked) before anything else, so that the kernel
// applies that user's rights to every path the process touches: the log
// folder and file, the destination, the caches, the keychain and key files.
// The supplementary groups kept are the caller's own (inherited across the
// exec), never the group database's list, which could bring back a group
// the caller has dropped.
bool actAsRealUser(Error* error) {
  const uid_t ruid = getuid();
  const gid_t rgid = getgid();
  if (geteuid() != 0 || ruid == 0) return true;
  std::vector<gid_t> groups;
  int count = getgroups(0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
  }
  if (count < 0) {
    int e = errno;
    setError(error, Error::make("UnixErrorDomain", e, "failed to read the groups of uid %u: %s", ruid,
                                strerror(e)));
    return false;
  }
  groups.resize(static_cast<size_t>(count));
  if (setgroups(groups.size(), groups.data()) != 0) {
    int e = errno;
    setError(error, Error::make("UnixErrorDomain", e, "failed to set groups of uid %u: %s", ruid, strerror(e)));
    return false;
  }
  if (setresgid(rgid, rgid, rgid) != 0) {
    int e = errno;
    setError(error, Error::make("UnixErrorDomain", e, "failed to set gid %u: %s", rgid, strerror(e)));
    return false;
  }
  if (setresuid(ruid, ruid, ruid) != 0) {
    int e = errno;
    setError(error, Error::make("UnixErrorDomain", e, "failed to set uid %u: %s", ruid, strerror(e)));
    return false;
  }
  // Root must be gone for good.
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (getresuid(&r, &e, &s) != 0 || r != ruid || e != ruid || s != ruid || getresgid(&gr, &ge, &gs) != 0 ||
      gr != rgid || ge != rgid || gs != rgid || setuid(0) == 0 || (rgid != 0 && setgid(0) == 0)) {
    setError(error, Error::make(KivRetriever::errorDomain(), -1, "failed to give up root for uid %u", ruid));
    return false;
  }
  return true;
}

}  // namespace

const char* KivRetriever::errorDomain() { return "KivRetrieverErrorDomain"; }

KivRetriever::KivRetriever()
    : bis_(std::make_shared<BufferedInputStream>(std::make_shared<FDInputStream>(0, "stdin"))),
      bos_(std::make_unique<BufferedOutputStream>(1)),
      ppid_(getppid()) {
  run();
}

void KivRetriever::run() {
  Error error;
  // Root is given up before anything can create or open a log file: every
  // path below, the failures before the record is read included, logs.
  if (!actAsRealUser(&error)) {
    // Still root: nothing may be logged to a file, and nothing is sent, since
    // every answer would set up the log. The system log has the reason.
    SystemLog::write(stringWithFormat("retriever exiting: %@", error));
    _exit(1);
  }
  bool ok = false;
  try {
    ok = run(&error);
  } catch (...) {
    // Whatever escapes the work (out of memory, a thread that could not be
    // had) ends the run with message 6 and 7, not with an abort.
    error = ExceptionError::fromCurrentException("restoring");
  }
  if (!ok) {
    VTLogError("run: failed; %@", error);
    retrieverDidFail(&error);
  }
  Error writeError;
  if (!IntegerIO::writeUInt32(kKivRetrieverEnd, *bos_, &writeError) || !bos_->flush(&writeError)) {
    VTLogError("failed to send kKivRetrieverEnd: %@", writeError);
    return;
  }
  readResponse();
}

bool KivRetriever::run(Error* error) {
  std::optional<std::string> exe = ExePath::pathOfExe();
  std::optional<std::string> parentExe = ExePath::pathOfParentExe();
  std::string expected = exe ? lastPathComponentsRemoved(*exe, 2) + "/MacOS/Kiv" : std::string();
  if (!exe || !parentExe || *parentExe != expected) {
    SystemLog::write("wrong parent exe");
    setError(error, Error::make(errorDomain(), -1, "wrong parent exe %@ (expected %@)", parentExe, expected));
    return false;
  }
  if (!IntegerIO::writeInt32(static_cast<int32_t>(getpid()), *bos_, error) || !bos_->flush(error)) {
    return false;
  }
  Error readError;
  auto paramSet = RetrieverParamSet::create(*bis_, &readError);
  if (!paramSet) {
    VTLogError("error reading rps");
    setError(error, readError);
    return false;
  }
  CacheOwnership::sharedCacheOwnership().setUID(paramSet->targetUID(), paramSet->targetGID());
  VTLog::sharedVTLog().setVTLogLevel(static_cast<int32_t>(paramSet->logLevel()));

  if (StickyBit::isStickyBitAndRootOwnershipSetOnExe(kInstalledRetrieverPath)) {
    VTLogDebug("sticky bit already set");
  } else {
    VTLogDebug("setting sticky bit");
    // Only where no user but root can change what the installed path leads
    // to: otherwise a user could put a program of their own there and have
    // this root run make it set-user-ID root.
    Error stickyError;
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(kInstalledRetrieverPath, &stickyError)) {
      VTLogError("%@", stickyError.description());
    }
  }
  Retriever retriever(paramSet, this);
  return true;
}

void KivRetriever::exitNow(int status) {
  // Workers may be anywhere (inside OpenSSL, a pack read, a write): the
  // process ends without running global destructors under them. Log lines
  // are written synchronously, so nothing waits to be flushed; only the
  // temporary files of files still being written must go.
  TemporaryFile::removeAllBeforeExit();
  _exit(status);
}

void KivRetriever::checkForParentProcess() {
  if (getppid() != ppid_) {
    VTLogError("parent process %d died; exiting", ppid_);
    exitNow(1);
  }
}

bool KivRetriever::readResponse() {
  Error error;
  bool cancel = false;
  uint32_t level = 0;
  if (!BooleanIO::read(&cancel, *bis_, &error) || !IntegerIO::readUInt32(&level, *bis_, &error)) {
    VTLogError("error reading cancelRequested flag: %@", error);
    VTLogError("retriever exiting.");
    exitNow(1);
  }
  VTLog::sharedVTLog().setVTLogLevel(static_cast<int32_t>(level));
  return cancel;
}

void KivRetriever::logAndExit(const Error& error) {
  VTLogError("error: %@", error);
  // The parent is not our parent's parent, so its exit cannot be told from
  // any other pipe failure: one text serves both.
  SystemLog::write("parent process exited; retriever exiting.");
  exitNow(1);
}

bool KivRetriever::finishMessage(bool written, const Error& error) {
  Error flushError;
  if (!written) logAndExit(error);
  if (!bos_->flush(&flushError)) logAndExit(flushError);
  return readResponse();
}

bool KivRetriever::retrieverMessageDidChange(const std::optional<std::string>& text) {
  const std::optional<std::string> message = excerptOf(text);
  VTLogDebug("sending kKivRetrieverMessageDidChange: %@", message);
  checkForParentProcess();
  Error error;
  bool ok = IntegerIO::writeUInt32(kKivRetrieverMessageDidChange, *bos_, &error) &&
            StringIO::write(message, *bos_, &error);
  return finishMessage(ok, error);
}

bool KivRetriever::retrieverFileBytesRestoredDidChange(uint64_t bytes) {
  sendFileBytesRestored(bytes);
  return readResponse();
}

void KivRetriever::sendFileBytesRestored(uint64_t bytes) {
  VTLogDebug("sending kKivRetrieverFileBytesRestoredDidChange: %qu", bytes);
  checkForParentProcess();
  Error error;
  if (!IntegerIO::writeUInt32(kKivRetrieverFileBytesRestoredDidChange, *bos_, &error) ||
      !IntegerIO::writeUInt64(bytes, *bos_, &error)) {
    logAndExit(error);
  }
  Error flushError;
  if (!bos_->flush(&flushError)) logAndExit(flushError);
}

bool KivRetriever::retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) {
  VTLogDebug("sending kKivRetrieverTotalFileBytesToRestoreDidChange: %qu", bytes);
  checkForParentProcess();
  Error error;
  bool ok = IntegerIO::writeUInt32(kKivRetrieverTotalFileBytesToRestoreDidChange, *bos_, &error) &&
            IntegerIO::writeUInt64(bytes, *bos_, &error);
  return finishMessage(ok, error);
}

bool KivRetriever::retrieverErrorMessage(const std::optional<std::string>& text,
                                         const std::optional<std::string>& path) {
  const std::optional<std::string> message = excerptOf(text);
  VTLogDebug("sending kKivRetrieverErrorMessage: %@ for path %@", message, path);
  checkForParentProcess();
  Error error;
  bool ok = IntegerIO::writeUInt32(kKivRetrieverErrorMessage, *bos_, &error) &&
            StringIO::write(message, *bos_, &error) && StringIO::write(path, *bos_, &error);
  return finishMessage(ok, error);
}

bool KivRetriever::retrieverDidSucceed() {
  VTLogDebug("sending kKivRetrieverDidSucceed");
  checkForParentProcess();
  Error error;
  bool ok = IntegerIO::writeUInt32(kKivRetrieverDidSucceed, *bos_, &error);
  return finishMessage(ok, error);
}

bool KivRetriever::retrieverDidFail(const Error* failure) {
  std::optional<std::string> domain, description;
  int64_t code = 0;
  if (failure) {
    domain = failure->domain();
    code = failure->code();
    description = excerptOf(failure->description());
  }
  VTLogDebug("sending kKivRetrieverDidFail: %@", description.value_or("(null)"));
  checkForParentProcess();
  Error error;
  bool ok = IntegerIO::writeUInt32(kKivRetrieverDidFail, *bos_, &error) &&
            StringIO::write(domain, *bos_, &error) && IntegerIO::writeInt64(code, *bos_, &error) &&
            StringIO::write(description, *bos_, &error);
  return finishMessage(ok, error);
}

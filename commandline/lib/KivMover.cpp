#include "commandline/lib/KivMover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "commandline/lib/BundleExchange.h"
#include "commandline/lib/CaughtException.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/CodeSignature.h"
#include "commandline/lib/FileTree.h"
#include "commandline/lib/InstallLock.h"
#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/Process.h"
#include "commandline/lib/StagingFolder.h"
#include "commandline/lib/UpdaterSettings.h"
#include "keelson/io/BooleanIO.h"
#include "keelson/io/FDInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/platform/SystemLog.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

constexpr unsigned kPauseSeconds = 2;

const char* const kHelpers[] = {InstalledPaths::kUpdater, InstalledPaths::kCommitter, InstalledPaths::kRetriever,
                                InstalledPaths::kGlacierRestorer, InstalledPaths::kS3GlacierRestorer};

Error unixError(const char* format, const std::string& path) {
  int e = errno;
  return Error::make(kUnixErrorDomain, e, format, path, strerror(e));
}

constexpr const char kParentInBundle[] = "Contents/MacOS/Kiv";
constexpr const char kMoverInBundle[] = "Contents/Resources/kiv_mover";

// The file a process runs, by /proc/<pid>/exe.
std::optional<FileTree::Identity> runningFile(const std::string& exeLink) {
  struct stat st {};
  if (stat(exeLink.c_str(), &st) != 0) return std::nullopt;
  return FileTree::Identity{st.st_dev, st.st_ino};
}

bool writeAll(int fd, const uint8_t* bytes, size_t count, Error* error) {
  for (size_t done = 0; done < count;) {
    ssize_t k = write(fd, bytes + done, count - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      setError(error, Error::make(kUnixErrorDomain, errno, "write: %s", strerror(errno)));
      return false;
    }
    done += static_cast<size_t>(k);
  }
  return true;
}

// The record of a success, or of the failure "UnixErrorDomain" ENOMEM "out
// of memory", from fixed bytes.
bool writeFixedRecord(int32_t pid, bool success, Error* error) {
  static constexpr char kDomain[] = "UnixErrorDomain";
  static constexpr char kDescription[] = "out of memory";
  uint8_t bytes[64];
  size_t n = 0;
  auto put = [&](uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) bytes[n++] = static_cast<uint8_t>(value >> shift);
  };
  auto putString = [&](const char* text, size_t length) {
    put(1, 1);
    put(length, 8);
    memcpy(bytes + n, text, length);
    n += length;
  };
  put(static_cast<uint32_t>(pid), 4);
  put(success ? 1 : 0, 1);
  if (success) {
    put(0, 1);
    put(0, 4);
    put(0, 1);
  } else {
    putString(kDomain, sizeof(kDomain) - 1);
    put(ENOMEM, 4);
    putString(kDescription, sizeof(kDescription) - 1);
  }
  return writeAll(1, bytes, n, error);
}

struct SourceBundle {
  int fd = -1;
  ~SourceBundle() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

KivMover::KivMover(std::string sourceAppBundlePath)
    : sourceAppBundlePath_(std::move(sourceAppBundlePath)),
      bis_(std::make_shared<BufferedInputStream>(std::make_shared<FDInputStream>(0, "stdin"))),
      bos_(std::make_unique<BufferedOutputStream>(1)),
      ppid_(static_cast<int32_t>(CleanStart::parentPid())) {}

Data KivMover::resultRecord(int32_t pid, bool success, const Error* error) {
  Data record;
  IntegerIO::writeInt32(pid, record);
  BooleanIO::write(success, record);
  StringIO::write(error ? std::optional<std::string>(error->domain()) : std::nullopt, record);
  IntegerIO::writeInt32(error ? static_cast<int32_t>(static_cast<uint32_t>(error->code())) : 0, record);
  StringIO::write(error ? std::optional<std::string>(error->description()) : std::nullopt, record);
  return record;
}

void KivMover::execute() {
  Error error;
  bool ok = CaughtException::guard(errorDomain(), doing_, &error, [&] { return move(&error); });
  try {
    if (ok) VTLogDebugObj(this, "move succeeded");
    else VTLogDebugObj(this, "move failed: %@", error.description());
  } catch (...) {
    // The record still goes to the parent.
  }
  writeRecord(bos_.get(), ok, ok ? nullptr : &error);
  sleep(kPauseSeconds);
}

void KivMover::writeRecord(BufferedOutputStream* bos, bool success, const Error* error) noexcept {
  // The process id the parent started.
  const auto pid = static_cast<int32_t>(CleanStart::startedPid());
  Error writeError;
  bool written = CaughtException::guard(errorDomain(), "writing the result record", &writeError, [&] {
    Data record;
    try {
      record = resultRecord(pid, success, error);
    } catch (const std::bad_alloc&) {
      // Too little memory for the record itself.
      return writeFixedRecord(pid, success, &writeError);
    }
    if (!bos) return writeAll(1, record.data(), record.size(), &writeError);
    return bos->writeFully(record.data(), record.size(), &writeError) && bos->flush(&writeError);
  });
  if (!written) {
    try {
      VTLogError("error writing return values to pipe: %@", writeError);
    } catch (...) {
    }
  }
}

bool KivMover::move(Error* error) {
  if (!CleanStart::failure().empty()) {
    setError(error, Error::make(errorDomain(), -1, "%@", CleanStart::failure()));
    return false;
  }
  doing_ = "checking the parent and the source bundle";
  const std::string installed = InstalledPaths::kAppBundle;
  std::string expectedParent = sourceAppBundlePath_ + "/Contents/MacOS/Kiv";
  // Read while the parent is still the process that started this program
  // (an ended parent's id may name another process by then).
  std::optional<std::string> parentExe = ExePath::pathForPid(ppid_);
  if (CleanStart::parentHasEnded()) parentExe = std::nullopt;
  if (sourceAppBundlePath_.empty() || !parentExe || *parentExe != expectedParent) {
    SystemLog::write("wrong parent exe");
    setError(error, Error::make(errorDomain(), -1, "wrong parent exe %@ (expected %@)", parentExe, expectedParent));
    return false;
  }
  if (sourceAppBundlePath_ == installed || sourceAppBundlePath_.compare(0, installed.size() + 1, installed + "/") == 0) {
    setError(error, Error::make(errorDomain(), -1, "%@ is the installed application itself", sourceAppBundlePath_));
    return false;
  }

  // The source is resolved once: everything below works from this
  // descriptor, so whatever is later put at the path changes nothing. It
  // must hold the very files that the parent and this program run.
  SourceBundle source;
  source.fd = open(sourceAppBundlePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (source.fd < 0) {
    setError(error, unixError("failed to open %@: %s", sourceAppBundlePath_));
    return false;
  }
  FileTree::CopyOptions options;
  std::optional<FileTree::Identity> parentFile = runningFile("/proc/" + std::to_string(ppid_) + "/exe");
  std::optional<FileTree::Identity> ownFile = runningFile("/proc/self/exe");
  if (CleanStart::parentHasEnded()) parentFile = std::nullopt;
  if (!parentFile || !ownFile || FileTree::identityAt(source.fd, kParentInBundle) != parentFile ||
      FileTree::identityAt(source.fd, kMoverInBundle) != ownFile) {
    SystemLog::write("wrong parent exe");
    setError(error, Error::make(errorDomain(), -1, "%@ is no longer the bundle that %@ and %@ run from",
                                sourceAppBundlePath_, expectedParent, sourceAppBundlePath_ + "/" + kMoverInBundle));
    return false;
  }
  options.pinned[kParentInBundle] = *parentFile;
  options.pinned[kMoverInBundle] = *ownFile;

  doing_ = "removing what earlier runs left";
  StagingFolder::removeLeftoversOfEarlierRuns();
  // The copy is made and checked before anything is stopped, so a bundle
  // that cannot be installed leaves the running application alone.
  StagingFolder staging(StagingFolder::kMoverStagingTemplate);
  std::string copy;
  if (!stageVerifiedCopy(source.fd, options, &staging, &copy, error)) return false;

  // One install at a time, from the comparison of the versions to the
  // exchange.
  doing_ = "taking the install lock";
  InstallLock lock;
  if (!lock.acquire(UpdaterSettings::installLockWaitSeconds(), error)) return false;
  // Another run may have installed a newer version meanwhile.
  doing_ = "comparing the versions";
  if (!checkNotOlderThanInstalled(copy, error)) return false;
  doing_ = "stopping the application and the agent";
  VTLogDebugObj(this, "killing any existing Kiv process");
  if (!Process::killProcessesWithBundleIdentifier(InstalledPaths::kAppBundleIdentifier, ppid_, error)) {
    VTLogError("failed to kill Kiv: %@", error ? error->description() : std::string());
    return false;
  }
  VTLogDebugObj(this, "killing agent");
  if (!Process::killProcessesWithBundleIdentifier(InstalledPaths::kAgentBundleIdentifier, error)) {
    VTLogError("failed to kill agent: %@", error ? error->description() : std::string());
    return false;
  }
  doing_ = "putting the new bundle in place";
  bool replaced = false;
  if (!BundleExchange::putInPlace(copy, InstalledPaths::kAppBundle, &replaced, error)) return false;
  lock.release();
  // Installed: the previous bundle, now in the staging folder, goes
  // with it.
  if (replaced) removePrevious(copy);
  return true;
}

bool KivMover::stageVerifiedCopy(int source, const FileTree::CopyOptions& optionsIn, StagingFolder* staging,
                                 std::string* copy, Error* error) {
  const std::string installed = InstalledPaths::kAppBundle;
  // Sizes first: nothing is written to /Applications for a bundle that
  // would not fit there beside the installed one.
  doing_ = "measuring the source bundle";
  std::optional<FileTree::Size> size = FileTree::measureTree(source, sourceAppBundlePath_, error);
  if (!size || !FileTree::checkFreeSpace(InstalledPaths::kApplicationsFolder, *size, error)) return false;
  FileTree::CopyOptions options = optionsIn;
  options.maxDataBytes = size->dataBytes;
  options.maxEntries = size->entries;

  doing_ = "copying the source bundle";
  if (!staging->create(error)) return false;
  *copy = staging->path() + "/" + InstalledPaths::kAppBundleName;
  // The source's path is its caller's choice: an excerpt of it.
  SystemLog::write(stringWithFormat("copying %@ to %@", callerTextExcerpt(sourceAppBundlePath_), installed));
  if (!FileTree::copyTree(source, sourceAppBundlePath_, *copy, options, error)) return false;
  doing_ = "setting the ownership and modes of the copy";
  // No quarantine flags exist here; ownership and modes are set on the copy
  // in process.
  VTLogDebugObj(this, "resetting app bundle's ownership to root:wheel");
  VTLogDebugObj(this, "removing write permissions in app bundle");
  if (!FileTree::setRootOwnershipAndRemoveGroupOtherWrite(*copy, error)) return false;
  // The helpers become set-user-ID root on the copy, before it is put in
  // place, and the copy is checked with exactly those bits: the bundle that
  // goes into place is already whole.
  doing_ = "setting the helpers' set-user-ID bits";
  std::set<std::string> setUIDHelpers;
  for (const char* helper : kHelpers) {
    const std::string inBundle = InstalledPaths::inAppBundle(helper);
    const std::string path = *copy + "/" + inBundle;
    SystemLog::write(stringWithFormat("setting sticky bit on %@", path));
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(path, error)) return false;
    setUIDHelpers.insert(inBundle);
  }
  doing_ = "checking the code signature of the copy";
  if (!CodeSignature::verifyBundle(*copy, InstalledPaths::kAppBundleIdentifier,
                                   UpdaterSettings::codeSigningPublicKeyPEM(), setUIDHelpers, error)) {
    return false;
  }
  doing_ = "comparing the versions";
  return checkNotOlderThanInstalled(*copy, error);
}

bool KivMover::checkNotOlderThanInstalled(const std::string& copy, Error* error) {
  std::string versionProblem;
  std::optional<int> order = KivUpdate::compareWithInstalled(copy, &versionProblem);
  if (!order) {
    setError(error, Error(errorDomain(), -1, versionProblem));
    return false;
  }
  if (*order < 0) {
    setError(error, Error::make(errorDomain(), -1,
                                "the application to install (version %@) is older than the installed one (version %@)",
                                KivUpdate::bundleVersion(copy), KivUpdate::installedVersion()));
    return false;
  }
  return true;
}

void KivMover::removePrevious(const std::string& previous) noexcept {
  // The new bundle is in place: a failure here is only logged, and what is
  // left goes with the staging folder, or with the next run.
  Error removeError;
  if (!CaughtException::guard(errorDomain(), "removing the previous bundle", &removeError, [&] {
        SystemLog::write(stringWithFormat("deleting %@", previous));
        return FileTree::removeTree(previous, &removeError);
      })) {
    try {
      VTLogError("failed to remove %@: %@", previous, removeError);
    } catch (...) {
    }
  }
  sleep(kPauseSeconds);
}

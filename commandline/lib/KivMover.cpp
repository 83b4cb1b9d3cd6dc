#include "commandline/lib/KivMover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commandline/lib/BundleExchange.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/CodeSignature.h"
#include "commandline/lib/FileTree.h"
#include "keelson/shared/HelperPermissions.h"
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
#include "keelson/shared/Log.h"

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
      ppid_(static_cast<int32_t>(getppid())) {}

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
  bool ok = move(&error);
  if (ok) VTLogDebugObj(this, "move succeeded");
  else VTLogDebugObj(this, "move failed: %@", error.description());
  Data record = resultRecord(static_cast<int32_t>(getpid()), ok, ok ? nullptr : &error);
  Error writeError;
  if (!bos_->writeFully(record.data(), record.size(), &writeError) || !bos_->flush(&writeError)) {
    VTLogError("error writing return values to pipe: %@", writeError);
  }
  sleep(kPauseSeconds);
}

bool KivMover::move(Error* error) {
  if (!CleanStart::failure().empty()) {
    setError(error, Error::make(errorDomain(), -1, "%@", CleanStart::failure()));
    return false;
  }
  const std::string installed = InstalledPaths::kAppBundle;
  std::string expectedParent = sourceAppBundlePath_ + "/Contents/MacOS/Kiv";
  std::optional<std::string> parentExe = ExePath::pathOfParentExe();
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
  if (!parentFile || !ownFile || FileTree::identityAt(source.fd, kParentInBundle) != parentFile ||
      FileTree::identityAt(source.fd, kMoverInBundle) != ownFile) {
    SystemLog::write("wrong parent exe");
    setError(error, Error::make(errorDomain(), -1, "%@ is no longer the bundle that %@ and %@ run from",
                                sourceAppBundlePath_, expectedParent, sourceAppBundlePath_ + "/" + kMoverInBundle));
    return false;
  }
  options.pinned[kParentInBundle] = *parentFile;
  options.pinned[kMoverInBundle] = *ownFile;

  StagingFolder::removeLeftoversOfEarlierRuns();
  // The copy is made and checked before anything is stopped, so a bundle
  // that cannot be installed leaves the running application alone.
  StagingFolder staging(StagingFolder::kMoverStagingTemplate);
  std::string copy;
  if (!stageVerifiedCopy(source.fd, options, &staging, &copy, error)) return false;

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
  if (!putInPlace(copy, error)) return false;

  for (const char* helper : kHelpers) {
    SystemLog::write(stringWithFormat("setting sticky bit on %@", helper));
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(helper, error)) return false;
  }
  return true;
}

bool KivMover::stageVerifiedCopy(int source, const FileTree::CopyOptions& optionsIn, StagingFolder* staging,
                                 std::string* copy, Error* error) {
  const std::string installed = InstalledPaths::kAppBundle;
  // Sizes first: nothing is written to /Applications for a bundle that
  // would not fit there beside the installed one.
  std::optional<FileTree::Size> size = FileTree::measureTree(source, sourceAppBundlePath_, error);
  if (!size || !FileTree::checkFreeSpace(InstalledPaths::kApplicationsFolder, *size, error)) return false;
  FileTree::CopyOptions options = optionsIn;
  options.maxDataBytes = size->dataBytes;
  options.maxEntries = size->entries;

  if (!staging->create(error)) return false;
  *copy = staging->path() + "/" + InstalledPaths::kAppBundleName;
  SystemLog::write(stringWithFormat("copying %@ to %@", sourceAppBundlePath_, installed));
  if (!FileTree::copyTree(source, sourceAppBundlePath_, *copy, options, error)) return false;
  // No quarantine flags exist here; ownership and modes are set on the copy
  // in process.
  VTLogDebugObj(this, "resetting app bundle's ownership to root:wheel");
  VTLogDebugObj(this, "removing write permissions in app bundle");
  if (!FileTree::setRootOwnershipAndRemoveGroupOtherWrite(*copy, error)) return false;
  if (!CodeSignature::verifyBundle(*copy, InstalledPaths::kAppBundleIdentifier,
                                   UpdaterSettings::codeSigningPublicKeyPEM(), error)) {
    return false;
  }
  std::string versionProblem;
  std::optional<int> order = KivUpdate::compareWithInstalled(*copy, &versionProblem);
  if (!order) {
    setError(error, Error(errorDomain(), -1, versionProblem));
    return false;
  }
  if (*order < 0) {
    setError(error, Error::make(errorDomain(), -1,
                                "the application to install (version %@) is older than the installed one (version %@)",
                                KivUpdate::bundleVersion(*copy), KivUpdate::installedVersion()));
    return false;
  }
  return true;
}

bool KivMover::putInPlace(const std::string& copy, Error* error) {
  const std::string installed = InstalledPaths::kAppBundle;
  // One exchange lies between the old bundle and the new one; the old one
  // is removed from the staging folder once the new one is in place.
  bool replaced = false;
  if (!BundleExchange::putInPlace(copy, installed, &replaced, error)) return false;
  if (!replaced) return true;
  SystemLog::write(stringWithFormat("deleting %@", installed));
  Error removeError;
  if (!FileTree::removeTree(copy, &removeError)) VTLogError("failed to remove %@: %@", copy, removeError);
  sleep(kPauseSeconds);
  return true;
}

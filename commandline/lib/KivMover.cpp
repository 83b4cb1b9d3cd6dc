#include "commandline/lib/KivMover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commandline/lib/CodeSignature.h"
#include "commandline/lib/FileTree.h"
#include "commandline/lib/HelperPermissions.h"
#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/Process.h"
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
constexpr const char kStagingTemplate[] = "/Applications/.kiv_mover.XXXXXX";

const char* const kHelpers[] = {InstalledPaths::kUpdater, InstalledPaths::kCommitter, InstalledPaths::kRetriever,
                                InstalledPaths::kGlacierRestorer, InstalledPaths::kS3GlacierRestorer};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error unixError(const char* format, const std::string& path) {
  int e = errno;
  return Error::make(kUnixErrorDomain, e, format, path, strerror(e));
}

// A private folder inside /Applications for the copy being checked,
// removed with whatever is left in it.
class StagingFolder {
 public:
  bool create(Error* error) {
    char path[sizeof(kStagingTemplate)];
    memcpy(path, kStagingTemplate, sizeof(path));
    if (!mkdtemp(path)) {
      setError(error, unixError("failed to create a folder from %@: %s", kStagingTemplate));
      return false;
    }
    path_ = path;
    return true;
  }
  ~StagingFolder() {
    Error error;
    if (!path_.empty() && !FileTree::removeTree(path_, &error)) VTLogError("failed to remove %@: %@", path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
  if (!installVerifiedCopy(error)) return false;

  for (const char* helper : kHelpers) {
    SystemLog::write(stringWithFormat("setting sticky bit on %@", helper));
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(helper, error)) return false;
  }
  return true;
}

bool KivMover::installVerifiedCopy(Error* error) {
  const std::string installed = InstalledPaths::kAppBundle;
  StagingFolder staging;
  if (!staging.create(error)) return false;
  std::string copy = staging.path() + "/" + InstalledPaths::kAppBundleName;
  SystemLog::write(stringWithFormat("copying %@ to %@", sourceAppBundlePath_, installed));
  if (!FileTree::copyTree(sourceAppBundlePath_, copy, error)) return false;
  VTLogDebugObj(this, "resetting app bundle's ownership to root:wheel");
  VTLogDebugObj(this, "removing write permissions in app bundle");
  if (!FileTree::setRootOwnershipAndRemoveGroupOtherWrite(copy, error)) return false;
  if (!CodeSignature::verifyBundle(copy, InstalledPaths::kAppBundleIdentifier,
                                   UpdaterSettings::codeSigningPublicKeyPEM(), error)) {
    return false;
  }
  if (exists(installed)) {
    SystemLog::write(stringWithFormat("deleting %@", installed));
    if (!FileTree::removeTree(installed, error)) return false;
    sleep(kPauseSeconds);
  }
  if (rename(copy.c_str(), installed.c_str()) != 0) {
    setError(error, unixError("failed to move the checked copy to %@: %s", installed));
    return false;
  }
  return true;
}

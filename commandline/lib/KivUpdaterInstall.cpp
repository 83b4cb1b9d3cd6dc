// The install of an update by kiv_updater ("installupdate").
//
// Only what was verified is installed: the archive is downloaded over https
// (at most kMaxArchiveSize bytes), its structure, entries and their sizes
// are checked before anything is written (ZipArchive), it is saved in a
// private folder (root, mode 0700) and unpacked there, with no file larger
// than its largest entry, when that file system has room for it, by an
// unzip with a time bound (Task); the unpacked tree must hold the declared
// bytes and no link that leads out of the bundle, and the bundle must carry
// a valid code signature for "com.pallwicksoftware.Kiv" and a version newer
// than the installed one. It gets root ownership without group or other
// write bits while still in the private folder; that tree is then staged in
// a private folder inside /Applications (renamed, or copied when
// /Applications lies on another file system), the helpers that root's
// configuration names are made set-user-ID root there, and the staged
// bundle is checked once more with exactly those bits. Only then does the
// run take the install lock (InstallLock), which it holds until the new
// bundle is in place and checked there: it compares the versions again
// (another run may have installed meanwhile), stops the application and
// the agent, and exchanges the staged bundle with the installed one in one
// step (BundleExchange), so that /Applications/Kiv.app is at every instant
// a whole, verified bundle, the old one or the new one; the old one is
// removed from the staging folder afterwards. Each run first removes the
// private and staging folders that killed runs left (StagingFolder). An
// exception that ends a step (memory that cannot be had among them) fails
// the install naming that step (CaughtException); it cannot leave a
// half-installed bundle: before the exchange /Applications/Kiv.app is
// untouched, and a check in place that ends so counts as failed, so the
// previous bundle is put back.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "commandline/lib/ApplicationOpener.h"
#include "commandline/lib/BundleExchange.h"
#include "commandline/lib/CaughtException.h"
#include "commandline/lib/CleanStart.h"
#include "commandline/lib/CodeSignature.h"
#include "commandline/lib/FileTree.h"
#include "commandline/lib/InstallLock.h"
#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/KivUpdater.h"
#include "commandline/lib/Process.h"
#include "commandline/lib/RootOnlyFile.h"
#include "commandline/lib/SecureFetch.h"
#include "commandline/lib/StagingFolder.h"
#include "commandline/lib/Task.h"
#include "commandline/lib/UpdaterSettings.h"
#include "commandline/lib/ZipArchive.h"
#include "keelson/io/Streams.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kUnzipTool = "/usr/bin/unzip";
constexpr const char* kArchiveName = "Kiv.zip";
// The archive is held in memory while it is checked; an application
// bundle's archive is far smaller (tens of megabytes), so a download that
// grows beyond this is no update and is stopped before it fills memory.
constexpr uint64_t kMaxArchiveSize = 512ull * 1024 * 1024;
// What the archive may unpack to, all entries together: many times a real
// bundle. Beyond it an archive is refused whatever room there is; below
// it, the free space of the private folder's file system decides.
constexpr uint64_t kMaxUnpackedSize = 2ull * 1024 * 1024 * 1024;
// Room that must stay free beside the unpacked bundle, for the system and
// for the copy to /Applications.
constexpr uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;
// The system's configuration: which helpers become set-user-ID root
// ("runAsRoot": kivcommitter, "autoUpdate": kiv_updater). A few lines.
constexpr const char* kSystemConfigPath = "/etc/kiv/app_config.plist";
constexpr size_t kMaxConfigSize = 1024 * 1024;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error unixError(const char* format, const std::string& a, const std::string& b = "") {
  int e = errno;
  return Error::make(kUnixErrorDomain, e, format, a, b, strerror(e));
}

// The names in a folder.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(dir);
  }
  return names;
}

// Fails unless the file system of `folder` has room for `bytes` in `files`
// new entries, with kFreeSpaceReserve to spare.
bool checkFreeSpace(const std::string& folder, uint64_t bytes, size_t files, Error* error) {
  struct statvfs vfs {};
  if (statvfs(folder.c_str(), &vfs) != 0) {
    setError(error, unixError("statvfs(%@): %s", folder));
    return false;
  }
  uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * block;
  // Each entry may take up to one block more than its bytes.
  uint64_t needed = bytes + static_cast<uint64_t>(files) * block + kFreeSpaceReserve;
  bool enoughInodes = vfs.f_files == 0 || static_cast<uint64_t>(vfs.f_favail) >= files;
  if (available < needed || !enoughInodes) {
    setError(error, Error::make(KivUpdater::errorDomain(), -1,
                                "not enough free space in %@ to unpack the update: %llu bytes in %llu files needed, "
                                "%llu bytes available",
                                folder, static_cast<unsigned long long>(needed),
                                static_cast<unsigned long long>(files), static_cast<unsigned long long>(available)));
    return false;
  }
  return true;
}

// Fails unless the bundle's version is newer than the installed one's.
bool checkNewerThanInstalled(const std::string& bundle, Error* error) {
  std::string versionProblem;
  std::optional<int> order = KivUpdate::compareWithInstalled(bundle, &versionProblem);
  if (!order) {
    setError(error, Error(KivUpdater::errorDomain(), -1, versionProblem));
    return false;
  }
  if (*order <= 0) {
    setError(error, Error::make(KivUpdater::errorDomain(), -1,
                                "the downloaded application (version %@) is not newer than the installed one (%@)",
                                KivUpdate::bundleVersion(bundle), KivUpdate::installedVersion()));
    return false;
  }
  return true;
}

// Downloads, checks, unpacks and verifies the archive in `folder`; on
// success `folder`/Kiv.app is the verified bundle, root-owned without group
// or other write bits. `doing` names each step as it starts.
bool prepareVerifiedBundle(const URL& zipURL, const std::string& folder, const char** doing, Error* error) {
  *doing = "downloading the update";
  VTLogDebug("getting %@", zipURL.absoluteString());
  int32_t status = 0;
  std::optional<Data> archive = SecureFetch::get(zipURL, kMaxArchiveSize, &status, error);
  if (!archive) return false;
  if (status != 200) {
    setError(error, Error::make(KivUpdater::errorDomain(), -1, "failed to get %@", zipURL.absoluteString()));
    return false;
  }
  // Nothing is written for an archive whose entries or sizes fail the
  // checks.
  *doing = "checking the downloaded archive";
  std::optional<std::vector<ZipEntry>> entries = ZipArchive::readEntries(*archive, error);
  uint64_t unpackedSize = 0;
  if (!entries || !ZipArchive::checkBundleEntries(*entries, InstalledPaths::kAppBundleName, error) ||
      !ZipArchive::checkUnpackedSize(*archive, *entries, kMaxUnpackedSize, &unpackedSize, error)) {
    return false;
  }
  *doing = "saving the downloaded archive";
  std::string zipPath = folder + "/" + kArchiveName;
  VTLogDebug("saving %@", zipPath);
  if (!Streams::writeData(*archive, zipPath, 0, 0, nullptr, error)) return false;
  if (!checkFreeSpace(folder, unpackedSize, entries->size(), error)) return false;

  // unzip may write no file larger than the largest entry the check saw.
  *doing = "unpacking the downloaded archive";
  uint64_t largestEntry = 0;
  for (const ZipEntry& entry : *entries) largestEntry = std::max(largestEntry, entry.uncompressedSize);
  VTLogDebug("unzipping %@ to %@", zipPath, folder);
  Error runError;
  Task::Limits limits;
  limits.fileSize = largestEntry;
  limits.timeLimitSeconds = UpdaterSettings::toolTimeLimitSeconds();
  std::optional<int> exitStatus = Task::run(kUnzipTool, {"-q", zipPath, "-d", folder}, limits, &runError);
  if (!exitStatus && runError.domain() == Task::errorDomain()) {
    setError(error, runError);
    return false;
  }
  if (!exitStatus) {
    setError(error, Error::make("AutoUpdaterErrorDomain", -1, "failed to run unzip: %@", runError.description()));
    return false;
  }
  if (*exitStatus != 0) {
    setError(error, Error::make("CommitterErrorDomain", *exitStatus, "%@ returned exit code %d", kUnzipTool, *exitStatus));
    return false;
  }
  *doing = "checking the unpacked bundle";
  std::set<std::string> names = namesIn(folder);
  if (names != std::set<std::string>{InstalledPaths::kAppBundleName, kArchiveName}) {
    setError(error, Error::make(KivUpdater::errorDomain(), -1, "the archive %@ did not unpack to %@ alone",
                                zipURL.absoluteString(), InstalledPaths::kAppBundleName));
    return false;
  }
  std::string bundle = folder + "/" + InstalledPaths::kAppBundleName;
  // Whatever unzip made of the entries: the unpacked tree holds what the
  // entries declare, and no link in it may lead out of the bundle.
  if (!ZipArchive::checkUnpackedTree(bundle, unpackedSize, error)) return false;
  if (!CodeSignature::verifyBundle(bundle, InstalledPaths::kAppBundleIdentifier,
                                   UpdaterSettings::codeSigningPublicKeyPEM(), error)) {
    return false;
  }
  if (!checkNewerThanInstalled(bundle, error)) return false;
  *doing = "setting the ownership and modes of the unpacked bundle";
  VTLogDebug("resetting app bundle's ownership to root:wheel");
  VTLogDebug("removing write permissions for group and other in app bundle");
  return FileTree::setRootOwnershipAndRemoveGroupOtherWrite(bundle, error);
}

// Brings the verified bundle onto the file system of /Applications, so
// that putting it in place is a rename: moved when it can be, else copied
// (when the copy fits) and given root ownership there. The caller checks
// the staged bundle.
bool stageVerifiedBundle(const std::string& bundle, const std::string& staging, std::string* staged, Error* error) {
  *staged = staging + "/" + InstalledPaths::kAppBundleName;
  if (rename(bundle.c_str(), staged->c_str()) == 0) return true;
  if (errno != EXDEV) {
    setError(error, unixError("failed to move %@ to %@: %s", bundle, *staged));
    return false;
  }
  return FileTree::copyTree(bundle, *staged, error) &&
         FileTree::setRootOwnershipAndRemoveGroupOtherWrite(*staged, error);
}

// The code signature of the bundle, whose helpers at `setUIDHelpers` must
// be set-user-ID root and no other entry set-user-ID or set-group-ID.
bool verifyWithHelpers(const std::string& bundle, const std::set<std::string>& setUIDHelpers, Error* error) {
  return CodeSignature::verifyBundle(bundle, InstalledPaths::kAppBundleIdentifier,
                                     UpdaterSettings::codeSigningPublicKeyPEM(), setUIDHelpers, error);
}

// Puts the staged bundle at /Applications/Kiv.app in one step; afterwards
// `staged` holds the previous bundle, when there was one. A bundle that
// fails its check in place is swapped back.
bool installVerifiedBundle(const std::string& staged, const std::set<std::string>& setUIDHelpers, Error* error) {
  const std::string target = InstalledPaths::kAppBundle;
  VTLogDebug("installing %@ as %@", staged, target);
  bool replaced = false;
  if (!BundleExchange::putInPlace(staged, target, &replaced, error)) return false;
  // A check that an exception ends has failed too: the previous bundle goes
  // back.
  if (CaughtException::guard(KivUpdater::errorDomain(), "checking the bundle in place", error,
                             [&] { return verifyWithHelpers(target, setUIDHelpers, error); })) {
    return true;
  }
  Error backError;
  if (!BundleExchange::takeBack(staged, target, replaced, &backError)) {
    VTLogError("failed to put the previous bundle back: %@", backError);
  }
  return false;
}

}  // namespace

bool KivUpdater::update(Error* error) {
  doing_ = "starting the install";
  return CaughtException::guard(errorDomain(), doing_, error, [&] { return installUpdate(error); });
}

bool KivUpdater::installUpdate(Error* error) {
  doing_ = "removing what earlier runs left";
  StagingFolder::removeLeftoversOfEarlierRuns();
  doing_ = "checking for an update";
  std::unique_ptr<KivUpdate> update = KivUpdate::create(error);
  if (!update) return false;
  const std::optional<URL>& zipURL = update->kivZipURL();
  if (!zipURL || zipURL->scheme() != "https") {
    setError(error, Error::make(errorDomain(), -1, "unexpected Kiv zip URL in update xml: %@",
                                zipURL ? std::optional<std::string>(zipURL->absoluteString()) : std::nullopt));
    return false;
  }
  if (!update->updateAvailable()) {
    setError(error, Error::make(errorDomain(), -1, "the update feed offers version %@, which is not newer than %@",
                                update->appVersion(), KivUpdate::installedVersion()));
    return false;
  }

  // A new private folder under the system's temporary folder.
  doing_ = "making the private folder";
  StagingFolder folder(StagingFolder::kUpdaterPrivateTemplate);
  if (!folder.create(error)) return false;
  // Nothing under /Applications changes before the new bundle is verified.
  if (!prepareVerifiedBundle(*zipURL, folder.path(), &doing_, error)) return false;

  // The private folder inside /Applications that holds the verified bundle
  // until it is put in place.
  doing_ = "staging the new bundle";
  StagingFolder staging(StagingFolder::kUpdaterStagingTemplate);
  std::string staged;
  if (!staging.create(error) ||
      !stageVerifiedBundle(folder.path() + "/" + InstalledPaths::kAppBundleName, staging.path(), &staged, error)) {
    return false;
  }
  // The bundle that goes into place is already whole: its helpers have the
  // bits root's configuration names, and it is checked with exactly those.
  doing_ = "setting the helpers' set-user-ID bits";
  std::set<std::string> setUIDHelpers;
  if (!setStickyBits(staged, &setUIDHelpers, error)) return false;
  doing_ = "checking the staged bundle";
  if (!verifyWithHelpers(staged, setUIDHelpers, error)) return false;

  // One install at a time, from the comparison of the versions to the
  // check of the bundle in place.
  doing_ = "taking the install lock";
  InstallLock lock;
  if (!lock.acquire(UpdaterSettings::installLockWaitSeconds(), error)) return false;
  // Another run may have installed this version or a newer one meanwhile.
  doing_ = "comparing the versions";
  if (!checkNewerThanInstalled(staged, error)) return false;
  // Left by versions that moved the installed bundle aside.
  if (exists(InstalledPaths::kOldAppBundle) && !FileTree::removeTree(InstalledPaths::kOldAppBundle, error)) {
    return false;
  }

  // The point of no return: the new bundle is staged and verified, so the
  // application and the agent are stopped only now, and only the exchange
  // lies between the old bundle and the new one.
  doing_ = "stopping the application and the agent";
  VTLogDebug("killing any existing Kiv process");
  Error killError;
  if (!Process::killProcessesWithBundleIdentifier(InstalledPaths::kAppBundleIdentifier, getpid(), &killError)) {
    VTLogError("failed to kill Kiv: %@", killError.description());
  }
  VTLogDebug("killing agent");
  if (!Process::killProcessesWithBundleIdentifier(InstalledPaths::kAgentBundleIdentifier, getpid(), &killError)) {
    VTLogError("failed to kill agent: %@", killError.description());
  }
  doing_ = "putting the new bundle in place";
  if (!installVerifiedBundle(staged, setUIDHelpers, error)) return false;
  lock.release();
  // Installed: what fails from here on leaves the new bundle in place, and
  // the folders go with the run.
  doing_ = "removing the previous bundle";
  VTLogInfo("installed version %@ at %@", KivUpdate::installedVersion(), InstalledPaths::kAppBundle);

  std::string zipPath = folder.path() + "/" + kArchiveName;
  VTLogDebug("deleting zip file %@", zipPath);
  if (unlink(zipPath.c_str()) != 0) VTLogError("failed to delete %@: %s", zipPath, strerror(errno));
  // The previous bundle, now in the staging folder.
  if (!FileTree::removeTree(staged, error)) return false;

  // Quarantine flags do not exist here; ownership, modes and the helpers'
  // bits were set on the verified tree before it was put in place.
  doing_ = "opening the application";
  return openAfterInstall(error);
}

bool KivUpdater::openAfterInstall(Error* error) {
  const char* exe = launchKivApp_ ? InstalledPaths::kAppExe : InstalledPaths::kAgentExe;
  // The application runs as the user who started the update: the real
  // user this set-user-ID run was started by (recorded before it took
  // root's ids), or the one named on the command line when root itself
  // started it.
  const CleanStart::Caller& caller = CleanStart::caller();
  uid_t uid = caller.uid;
  gid_t gid = caller.gid;
  std::vector<gid_t> groups = caller.groups;
  if (uid == 0) {
    uid = uid_;
    gid = gid_;
    groups.assign(1, gid);
  }
  // Root started the update for uid 0: the update is in place, and the
  // application is not opened, since it never runs as root.
  if (uid == 0) {
    VTLogInfo("update installed; not opening %@ as root", exe);
    return true;
  }
  VTLogDebug("opening %@", exe);
  if (!ApplicationOpener::open(exe, uid, gid, groups, CleanStart::userEnvironment(), error)) return false;
  VTLogDebug("opened %@", exe);
  return true;
}

bool KivUpdater::setStickyBits(const std::string& bundle, std::set<std::string>* setUIDHelpers, Error*) {
  // Which helpers run as root is root's decision alone: the system's
  // configuration file counts only under the rules of RootOnlyFile. Without
  // it only the helpers that always run as root get the bit.
  std::shared_ptr<DictNode> config;
  Error readError;
  bool missing = false;
  std::optional<std::string> text =
      RootOnlyFile::read(kSystemConfigPath, kMaxConfigSize, "ignoring the configuration in", &missing, &readError);
  if (text) {
    Data bytes(text->begin(), text->end());
    config = DictNode::dictNodeWithXMLData(bytes, &readError);
    if (!config) VTLogWarn("ignoring the configuration in %@: %@", kSystemConfigPath, readError);
  } else if (!missing) {
    VTLogWarn("%@", readError.description());
  }
  auto flag = [&](const char* key) {
    if (!config || !config->containsKey(key)) return false;
    std::shared_ptr<BooleanNode> node = config->booleanNodeForKey(key);
    return node && node->booleanValue();
  };
  struct Helper {
    const char* path;
    bool wanted;
  } helpers[] = {
      {InstalledPaths::kCommitter, flag("runAsRoot")},
      {InstalledPaths::kUpdater, flag("autoUpdate")},
      {InstalledPaths::kRetriever, true},
      {InstalledPaths::kGlacierRestorer, true},
      {InstalledPaths::kS3GlacierRestorer, true},
  };
  setUIDHelpers->clear();
  for (const Helper& helper : helpers) {
    if (!helper.wanted) continue;
    const std::string inBundle = InstalledPaths::inAppBundle(helper.path);
    setUIDHelpers->insert(inBundle);
    const std::string path = bundle + "/" + inBundle;
    Error helperError;
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(path, &helperError)) {
      VTLogError("failed to set sticky bit and root ownership on %@: %@", path, helperError.description());
    }
  }
  return true;
}

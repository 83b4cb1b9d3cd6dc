#include "commandline/lib/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "keelson/plist/DictNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
constexpr const char* kBundleNameKey = "CFBundleName";
constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
constexpr const char* kBundlePathKey = "BundlePath";
constexpr const char* kDeletedSuffix = " (deleted)";
constexpr const char* kTrustPurpose = "refusing to read the bundle identifier from";
// An application's Info.plist is a few kilobytes; what one walk reads in
// all is bounded as well, so that no set of processes can keep it busy.
constexpr off_t kMaxInfoPlistSize = 256 * 1024;
constexpr uint64_t kMaxInfoPlistBytesPerWalk = 16 * 1024 * 1024;

// What one walk has read: each bundle's dictionary once, and the bytes read
// so far.
struct Walk {
  std::map<std::string, std::shared_ptr<DictNode>> plists;  // by bundle path; null: unreadable
  uint64_t bytesRead = 0;
  bool budgetReported = false;
};

// The bundle whose Contents/MacOS folder holds `exe`: the folder above the
// innermost "Contents/MacOS/" of the path. Its name is not looked at, so a
// bundle renamed while its application runs ("Kiv.app" to "Kiv.app.old")
// still counts.
std::optional<std::string> applicationBundleOfExe(const std::string& exe) {
  const std::string marker = "/Contents/MacOS/";
  size_t at = exe.rfind(marker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  if (exe.size() == at + marker.size()) return std::nullopt;  // no executable name
  return exe.substr(0, at);
}

// The executable of the process, as a path that names that very file now:
// the kernel's path for it, checked against the file the process runs
// (device and inode through /proc/<pid>/exe). Nothing for a process whose
// executable has been deleted (its old path may name anything by now) or
// whose path leads elsewhere (renamed meanwhile, or a path of another
// mount namespace).
std::optional<std::string> exeOfPid(int32_t pid, bool* bundleLike) {
  *bundleLike = false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  struct stat running {};
  if (stat(link.c_str(), &running) != 0) return std::nullopt;
  const size_t suffix = strlen(kDeletedSuffix);
  std::string shown = path;
  if (running.st_nlink == 0 && path.size() > suffix &&
      path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0) {
    shown.resize(path.size() - suffix);
  }
  *bundleLike = applicationBundleOfExe(shown).has_value();
  if (running.st_nlink == 0) {
    if (*bundleLike) VTLogInfo("pid %d: its executable %@ has been deleted; its bundle is not trusted", pid, shown);
    return std::nullopt;
  }
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != running.st_dev ||
      named.st_ino != running.st_ino) {
    if (*bundleLike) VTLogInfo("pid %d: %@ is not the file it runs; its bundle is not trusted", pid, path);
    return std::nullopt;
  }
  return path;
}

// The bundle's Info.plist, read only when no user but root can have
// written it or put it there: the executable and the Info.plist lie in
// folders that are root's up to "/" (none a link, none writable by group
// or others), and the file itself is root's and not writable by group or
// others. A regular file of at most kMaxInfoPlistSize bytes, read without
// following a link, within what is left of the walk's budget.
std::shared_ptr<DictNode> readTrustedInfoPlist(int32_t pid, const std::string& exe, const std::string& bundle,
                                               Walk* walk) {
  auto cached = walk->plists.find(bundle);
  if (cached != walk->plists.end()) return cached->second;
  std::shared_ptr<DictNode>& slot = walk->plists[bundle];
  const std::string path = bundle + "/Contents/Info.plist";
  Error trust;
  if (!HelperPermissions::checkFolderChain(exe, kTrustPurpose, &trust) ||
      !HelperPermissions::checkFolderChain(path, kTrustPurpose, &trust)) {
    VTLogInfo("pid %d: the bundle %@ is not trusted: %@", pid, bundle, trust.description());
    return slot;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return slot;
  struct stat st {};
  Data bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    VTLogInfo("pid %d: the bundle %@ is not trusted: %@ may be changed by users other than root", pid, bundle, path);
    ok = false;
  }
  if (ok && st.st_size > kMaxInfoPlistSize) {
    VTLogInfo("pid %d: %@ is larger than %d bytes and is not read", pid, path, static_cast<int>(kMaxInfoPlistSize));
    ok = false;
  }
  if (ok && walk->bytesRead + static_cast<uint64_t>(st.st_size) > kMaxInfoPlistBytesPerWalk) {
    if (!walk->budgetReported) {
      VTLogWarn("the process walk has read %llu bytes of Info.plist files; no more are read",
                static_cast<unsigned long long>(walk->bytesRead));
      walk->budgetReported = true;
    }
    ok = false;
  }
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    walk->bytesRead += got;
  }
  close(fd);
  if (!ok) return slot;
  slot = DictNode::dictNodeWithXMLData(bytes, nullptr);
  return slot;
}

std::optional<Process::Information> informationForPidInWalk(int32_t pid, Walk* walk) {
  bool bundleLike = false;
  std::optional<std::string> exe = exeOfPid(pid, &bundleLike);
  if (!exe) return std::nullopt;
  std::optional<std::string> bundle = applicationBundleOfExe(*exe);
  if (!bundle) return std::nullopt;
  Process::Information info;
  info[kBundleExecutableKey] = *exe;
  info[kBundlePathKey] = *bundle;
  if (std::shared_ptr<DictNode> plist = readTrustedInfoPlist(pid, *exe, *bundle, walk)) {
    for (const char* key : {kBundleIdentifierKey, kBundleNameKey}) {
      std::shared_ptr<StringNode> node = plist->stringNodeForKey(key);
      if (node && node->stringValue()) info[key] = *node->stringValue();
    }
  }
  return info;
}

// Every process id, ascending; false when /proc cannot be read.
bool allPids(std::vector<int32_t>* pids, int* err) {
  DIR* dir = opendir("/proc");
  if (!dir) {
    *err = errno;
    return false;
  }
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end && *end == 0 && pid > 0 && pid <= INT32_MAX) pids->push_back(static_cast<int32_t>(pid));
  }
  closedir(dir);
  std::sort(pids->begin(), pids->end());
  return true;
}

bool matches(int32_t pid, const std::string& key, const std::string& value, Walk* walk) {
  std::optional<Process::Information> info = informationForPidInWalk(pid, walk);
  if (!info) return false;
  auto it = info->find(key);
  return it != info->end() && it->second == value;
}

int pidfdOpen(int32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::vector<int32_t> pidsMatching(const std::string& key, const std::string& value, Walk* walk) {
  std::vector<int32_t> all;
  std::vector<int32_t> found;
  int err = 0;
  if (!allPids(&all, &err)) {
    VTLogWarn("GetNextProcess returned error %d", err);
    return found;
  }
  for (int32_t pid : all) {
    if (matches(pid, key, value, walk)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::optional<Process::Information> Process::informationForPid(int32_t pid) {
  Walk walk;
  return informationForPidInWalk(pid, &walk);
}

std::optional<std::vector<int32_t>> Process::pidsOfProcessesRunningWithKey(const std::string& key,
                                                                          const std::string& value,
                                                                          Error*) {
  Walk walk;
  return pidsMatching(key, value, &walk);
}

std::optional<std::vector<int32_t>> Process::pidsOfProcessesRunningWithBundleIdentifier(
    const std::string& bundleIdentifier, Error* error) {
  return pidsOfProcessesRunningWithKey(kBundleIdentifierKey, bundleIdentifier, error);
}

bool Process::killProcessesWithBundleIdentifier(const std::string& bundleIdentifier,
                                                int32_t notMatchingPid, Error* error) {
  Walk walk;
  std::vector<int32_t> pids = pidsMatching(kBundleIdentifierKey, bundleIdentifier, &walk);
  for (int32_t pid : pids) {
    if (pid == notMatchingPid) {
      VTLogDebug("not killing pid %d (%@)", pid, bundleIdentifier);
      continue;
    }
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0 && errno == ESRCH) {
      VTLogDebug("pid %d (%@) has already ended", pid, bundleIdentifier);
      continue;
    }
    int rc;
    if (pidfd >= 0) {
      // The pid now names one process for good; make sure it is still the
      // one that was found.
      if (!matches(pid, kBundleIdentifierKey, bundleIdentifier, &walk)) {
        VTLogDebug("pid %d is no longer %@", pid, bundleIdentifier);
        close(pidfd);
        continue;
      }
      rc = pidfdSendSignal(pidfd, SIGKILL);
      int e = errno;
      close(pidfd);
      errno = e;
    } else {
      rc = kill(pid, SIGKILL);
    }
    if (rc != 0 && errno == ESRCH) {
      VTLogDebug("pid %d (%@) has already ended", pid, bundleIdentifier);
      continue;
    }
    if (rc != 0) {
      int e = errno;
      VTLogError("kill(%@, SIGKILL) error %d: %s", pid, e, strerror(e));
      setError(error, Error::make(kUnixErrorDomain, e, "failed to send SIGKILL to %@: %s", pid, strerror(e)));
      return false;
    }
    VTLogDebug("sent SIGKILL to pid %d (%@)", pid, bundleIdentifier);
  }
  return true;
}

bool Process::killProcessesWithBundleIdentifier(const std::string& bundleIdentifier, Error* error) {
  return killProcessesWithBundleIdentifier(bundleIdentifier, -1, error);
}

std::string Process::descriptionForResultCode(int32_t code) {
  switch (code) {
    case 0: return "No error";
    case -600: return "No eligible process with specified process serial number.";
    case -601: return "Not enough room to launch application with special requirements.";
    case -602: return "Addressing mode is 32-bit, but application is not 32-bit clean.";
    case -603: return "app made module calls in improper order";
    case -604: return "Hardware configuration not supported.";
    case -605: return "Partition size specified in SIZE resource is not big enough for launch.";
    case -606: return "Application runs in background only.";
    case -875: return "The application could not launch because the required platform is not available.";
    case -876: return "The application's creator and version are incompatible with the current version of Mac OS.";
    case -877: return "This application will not (or should not) run in Classic.";
    default: return "Unknown error";
  }
}

bool Process::isProcessRunningWithKey(const std::string& key, const std::string& value) {
  std::vector<int32_t> all;
  int err = 0;
  if (!allPids(&all, &err)) {
    VTLogWarn("GetNextProcess returned error %d", err);
    return false;
  }
  Walk walk;
  return std::any_of(all.begin(), all.end(), [&](int32_t pid) { return matches(pid, key, value, &walk); });
}

bool Process::isProcessRunningWithBundleIdentifier(const std::string& bundleIdentifier) {
  return isProcessRunningWithKey(kBundleIdentifierKey, bundleIdentifier);
}

bool Process::isProcessRunningWithExecutablePath(const std::string& path) {
  bool running = isProcessRunningWithKey(kBundleExecutableKey, path);
  VTLogDebug("process with exe path %@ is %@running", path, running ? "" : "not ");
  return running;
}

uint32_t Process::uidForPid(int32_t pid, Error* error) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (status && std::getline(status, line)) {
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    if (line.compare(0, 4, "Uid:") != 0) continue;
    char* end = nullptr;
    const char* p = line.c_str() + 4;
    strtoul(p, &end, 10);
    unsigned long euid = strtoul(end, &end, 10);
    return static_cast<uint32_t>(euid);
  }
  setError(error, Error::make(errorDomain(), -1, "pid %d not found", pid));
  return UINT32_MAX;
}

std::optional<bool> Process::isProcessRunningWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                  uint32_t uid, int32_t notMatchingPid,
                                                                  Error* error) {
  std::optional<std::vector<int32_t>> pids = pidsOfProcessesRunningWithBundleIdentifier(bundleIdentifier, error);
  if (!pids) return std::nullopt;
  for (int32_t pid : *pids) {
    if (pid == notMatchingPid) continue;
    if (uidForPid(pid, nullptr) == uid) return true;
  }
  return false;
}

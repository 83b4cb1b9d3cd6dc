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
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
constexpr const char* kBundleNameKey = "CFBundleName";
constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
constexpr const char* kBundlePathKey = "BundlePath";
constexpr const char* kDeletedSuffix = " (deleted)";
constexpr off_t kMaxInfoPlistSize = 1024 * 1024;

std::optional<std::string> exeOfPid(int32_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  const size_t suffix = strlen(kDeletedSuffix);
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0) {
    path.resize(path.size() - suffix);
  }
  return path;
}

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

std::shared_ptr<DictNode> readInfoPlist(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  Data bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxInfoPlistSize;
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
  }
  close(fd);
  if (!ok) return nullptr;
  return DictNode::dictNodeWithXMLData(bytes, nullptr);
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

bool matches(int32_t pid, const std::string& key, const std::string& value) {
  std::optional<Process::Information> info = Process::informationForPid(pid);
  if (!info) return false;
  auto it = info->find(key);
  return it != info->end() && it->second == value;
}

int pidfdOpen(int32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::optional<Process::Information> Process::informationForPid(int32_t pid) {
  std::optional<std::string> exe = exeOfPid(pid);
  if (!exe) return std::nullopt;
  std::optional<std::string> bundle = applicationBundleOfExe(*exe);
  if (!bundle) return std::nullopt;
  Information info;
  info[kBundleExecutableKey] = *exe;
  info[kBundlePathKey] = *bundle;
  if (std::shared_ptr<DictNode> plist = readInfoPlist(*bundle + "/Contents/Info.plist")) {
    for (const char* key : {kBundleIdentifierKey, kBundleNameKey}) {
      std::shared_ptr<StringNode> node = plist->stringNodeForKey(key);
      if (node && node->stringValue()) info[key] = *node->stringValue();
    }
  }
  return info;
}

std::optional<std::vector<int32_t>> Process::pidsOfProcessesRunningWithKey(const std::string& key,
                                                                          const std::string& value,
                                                                          Error*) {
  std::vector<int32_t> all;
  std::vector<int32_t> found;
  int err = 0;
  if (!allPids(&all, &err)) {
    VTLogWarn("GetNextProcess returned error %d", err);
    return found;
  }
  for (int32_t pid : all) {
    if (matches(pid, key, value)) found.push_back(pid);
  }
  return found;
}

std::optional<std::vector<int32_t>> Process::pidsOfProcessesRunningWithBundleIdentifier(
    const std::string& bundleIdentifier, Error* error) {
  return pidsOfProcessesRunningWithKey(kBundleIdentifierKey, bundleIdentifier, error);
}

bool Process::killProcessesWithBundleIdentifier(const std::string& bundleIdentifier,
                                                int32_t notMatchingPid, Error* error) {
  std::optional<std::vector<int32_t>> pids = pidsOfProcessesRunningWithBundleIdentifier(bundleIdentifier, error);
  if (!pids) return false;
  for (int32_t pid : *pids) {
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
      if (!matches(pid, kBundleIdentifierKey, bundleIdentifier)) {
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
  return std::any_of(all.begin(), all.end(), [&](int32_t pid) { return matches(pid, key, value); });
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

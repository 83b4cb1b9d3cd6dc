#pragma once
// Finds the running processes of an application by its bundle identifier
// and stops them with SIGKILL.
//
// Linux stand-in for the Process Manager's list of applications: the
// processes are walked in pid order through /proc/<pid>/exe. A process is
// an application when its executable lies in the "Contents/MacOS" folder of
// its innermost enclosing bundle, the folder above the innermost
// "Contents/MacOS/" of its path (a bundle renamed while it runs, even to a
// name without ".app", shows under its new name). Its information
// dictionary then holds "CFBundleExecutable" (the executable's path) and
// "BundlePath", and "CFBundleIdentifier" and "CFBundleName" from that
// bundle's "Contents/Info.plist" when nothing there can have been written
// by a user other than root:
// - the path must still name the file the process runs (same device and
//   inode), so a process whose executable has been deleted, or whose path
//   names another file by now, is never taken for an application;
// - the executable and the Info.plist lie in folders owned by root up to
//   "/", none a link and none writable by group or others, and the
//   Info.plist is root's and not writable by group or others;
// - the Info.plist is a regular file of at most 256 KiB, read without
//   following a link, each bundle's once per walk, and one walk reads at
//   most 16 MiB of them in all.
// A process that fails these is logged and never matches an identifier, so
// it is never stopped. Helper programs elsewhere in a bundle (such as
// kiv_updater and kiv_mover in "Contents/Resources") are not applications
// and are never listed, as with the Process Manager.
//
// Values are compared exactly (case-sensitive). Each stop goes through a
// pidfd taken before the process is checked once more, so a pid reused by
// another process after the walk is never signalled.
//
// Class operations only; no state. Each call walks anew; the walk is a
// snapshot taken one process at a time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"

class Process {
 public:
  Process() = delete;

  static const char* errorDomain() { return "ProcessErrorDomain"; }

  using Information = std::map<std::string, std::string>;

  // The information dictionary of one process; nothing when the process is
  // not an application or has ended.
  static std::optional<Information> informationForPid(int32_t pid);

  // The ids of the processes whose information holds `value` under `key`,
  // in pid order. A walk that cannot go on logs "GetNextProcess returned
  // error %d" at warn level and returns what it found so far.
  static std::optional<std::vector<int32_t>> pidsOfProcessesRunningWithKey(const std::string& key,
                                                                          const std::string& value,
                                                                          Error* error);
  static std::optional<std::vector<int32_t>> pidsOfProcessesRunningWithBundleIdentifier(
      const std::string& bundleIdentifier, Error* error);

  // SIGKILL to every process with the bundle identifier except
  // `notMatchingPid` (-1 spares nothing), in the order found. A process
  // that has ended meanwhile counts as stopped. The first refused signal
  // fails with "UnixErrorDomain" errno "failed to send SIGKILL to %@: %s";
  // processes signalled before it stay signalled.
  static bool killProcessesWithBundleIdentifier(const std::string& bundleIdentifier,
                                                int32_t notMatchingPid, Error* error);
  static bool killProcessesWithBundleIdentifier(const std::string& bundleIdentifier, Error* error);

  // Text of a Process Manager result code.
  static std::string descriptionForResultCode(int32_t code);

  static bool isProcessRunningWithKey(const std::string& key, const std::string& value);
  static bool isProcessRunningWithBundleIdentifier(const std::string& bundleIdentifier);
  static bool isProcessRunningWithExecutablePath(const std::string& path);
  // The effective user id of the process; UINT32_MAX ("-1") with
  // "ProcessErrorDomain" -1 "pid %d not found" when there is none.
  static uint32_t uidForPid(int32_t pid, Error* error);
  // Whether a process other than `notMatchingPid` with the bundle
  // identifier runs with effective user id `uid`.
  static std::optional<bool> isProcessRunningWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                  uint32_t uid, int32_t notMatchingPid,
                                                                  Error* error);
};

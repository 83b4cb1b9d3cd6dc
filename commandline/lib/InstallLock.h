#pragma once
// One install of the application at a time, system-wide. kiv_updater and
// kiv_mover take this exclusive lock before they compare the version they
// would install with the installed one, and hold it until the new bundle
// is in place and checked there, so that no other run can exchange a
// bundle of its own in between.
//
// The lock is a flock on the root-owned file "/run/kiv/install.lock": the
// kernel releases it when its holder ends, however it ends. The folder is
// made when missing (root's, mode 0755); the folder and the file are
// opened without following a link, and used only when the file is a
// regular file owned by root, not writable by group or others, with one
// link, in folders that up to "/" are real folders owned by root and not
// writable by group or others (HelperPermissions' folder-chain rule), so no
// other user can take or hold it.
//
// acquire waits for a lock that another run holds, at most `waitSeconds`.
// Errors: errorDomain() -1 "another install of the application is under
// way: gave up waiting for %@ after %d seconds", or a refusal of the file
// or its folders; "UnixErrorDomain" with errno when they cannot be made or
// opened. The destructor releases the lock.
//
// One thread; not copyable.
#include "keelson/shared/Error.h"

class InstallLock {
 public:
  static const char* errorDomain() { return "InstallLockErrorDomain"; }
  static constexpr const char* kFolder = "/run/kiv";
  static constexpr const char* kPath = "/run/kiv/install.lock";
  // Long enough for a run that holds the lock to check a large bundle and
  // put it in place.
  static constexpr int kDefaultWaitSeconds = 300;

  InstallLock() = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  bool acquire(int waitSeconds, Error* error);
  void release();

 private:
  int fd_ = -1;
};

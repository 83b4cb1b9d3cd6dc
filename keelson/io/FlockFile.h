#pragma once
// An inter-process exclusive lock on a lock file, used around every operation
// on a shared cache database. One object per use: make it with the lock
// file's path, lock, run, unlock, drop it.
//
// The lock file and its missing parent folders are created for the
// process-wide cache owner (CacheOwnership): folders through
// FileManagerExtra (mode 0777), the file itself with mode 0777 and that owner,
// both set on the open descriptor. The file is opened
// O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC relative to a descriptor of its folder,
// which is reached under the link rule (LinkRule: a root run follows only
// links that root owns), and must be a regular file with a single link
// before its owner is changed, so a symbolic or hard link planted at the
// path, or another user's link on the way to it, never has its target's
// owner or mode changed.
//
// The lock (flock) is advisory and excludes every other holder of a lock on
// the same file: other processes and other FlockFile objects of this
// process, since each object opens the file anew. A lock held elsewhere is
// waited for in steps of at most kWaitStep under the calling thread's wait rule
// (WaitWatch, kind kLock, named by the lock file's path): its listener's
// cancel ends the wait within a second and a wait that lasts is told to it
// once per status interval (a no ends it with the listener's error); the
// wait lasts at most the scope's bound (the retry bound, which whoever sets
// the scope knows), then the lock fails with -3. Outside any scope with a
// bound the wait has no time limit.
//
// Errors: "UnixErrorDomain" with errno for system-call failures;
// "FlockFileErrorDomain" 2 when tryLock finds the lock in use, -3
// (kErrorWaitLimit) "failed to lock <path>: another process has held it for
// <n> seconds" when a wait reaches its bound, -1 when the path holds
// something other than a regular file with one link; a cancel's error as
// the listener left it.
//
// A caller that takes the same lock many times (a cache's look-ups) may keep
// the file open between uses (lockAndExecuteKeepingOpen): a later use then
// locks the held file, and checks through its held folder that it is still
// the file at the path, opening it afresh when it is not; the owner, mode
// and plain-file checks were made when it was opened.
//
// Not copyable; one thread at a time. Destroying the object closes a
// descriptor still open, which also drops a lock still held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "keelson/shared/Error.h"

class FlockFile {
 public:
  static constexpr const char* kErrorDomain = "FlockFileErrorDomain";
  static constexpr int64_t kErrorInUse = 2;
  static constexpr int64_t kErrorNotAPlainFile = -1;
  static constexpr int64_t kErrorWaitLimit = -3;
  // The longest step of a wait for a lock held elsewhere (the first are
  // shorter).
  static constexpr std::chrono::milliseconds kWaitStep{100};

  explicit FlockFile(std::string path);
  ~FlockFile();
  FlockFile(const FlockFile&) = delete;
  FlockFile& operator=(const FlockFile&) = delete;

  const std::string& path() const { return path_; }

  // Takes the lock (waiting while another holder has it), runs `block`,
  // releases the lock and closes the file. False when the lock cannot be
  // taken (the block has not run) or cannot be released (the block has run).
  bool lockAndExecute(const std::function<void()>& block, Error* error);
  // The same, but the file and its folder stay open for the next use of
  // this object, as described above.
  bool lockAndExecuteKeepingOpen(const std::function<void()>& block, Error* error);
  // Takes the lock without waiting; it stays held until unlock().
  bool tryLock(Error* error);
  // The locking step behind both: waits when `wait` is true.
  bool lockWithBlockUntilAvailable(bool wait, Error* error);
  // Releases the lock; the file stays open.
  bool unlock(Error* error);

 private:
  void closeDescriptor();
  bool open(bool keepFolder, Error* error);
  // `waitEnded` (may be null) is set when the wait rule ended a wait.
  bool lock(bool wait, Error* error, bool* waitEnded = nullptr);
  // The held file is still the one at the path (seen through the held
  // folder).
  bool heldFileIsAtPath() const;

  const std::string path_;
  int fd_ = -1;
  int folderFd_ = -1;  // kept with the file by lockAndExecuteKeepingOpen
  uint64_t device_ = 0, inode_ = 0;  // of the file open at fd_
};

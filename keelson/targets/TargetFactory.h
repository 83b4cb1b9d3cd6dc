#pragma once
// The per-user registry of storage targets: one XML property-list file per
// target, "<UUID>.target", in the targets folder
// "<per-user folder>/config/targets". It loads them into a list sorted by
// UUID, saves and deletes them (a deletion also removes the target's keychain
// items and its local cache folder), and tells its listeners which targets
// were added, changed or deleted.
//
// Only files named "*.target" are loaded, so the temporary files of atomic
// writes never appear as targets; a file that cannot be read or is not a
// target ("targetType" other than "s3") is logged and left out. Target files
// are read without following a link; a UUID must have UUID syntax before it
// becomes a file or folder name.
//
// Change monitor: inotify on the targets folder, on a thread of its own that
// starts when the first listener is added and stops when the registry is
// destroyed. The first event of a quiet period reloads at once; further
// events within 1 second are folded into one more reload. When the thread
// cannot start, that is logged and the list changes only at the registry's
// own saves, deletions and refreshes.
//
// Thread-safety: every operation may be called from any thread. Reloads and
// the listener calls they make run one at a time; the registry's lock is not
// held while a listener runs. Listeners are held by the registry until
// removed.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keelson/shared/Error.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetFactoryChangeListener.h"

class TargetFactory {
 public:
  static constexpr const char* kErrorDomain = "TargetFactoryErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  // The process-wide registry of the user this process acts for: target
  // files under UserLibrary::kivUserLibraryPath() + "/config/targets",
  // cache folders under UserLibrary::kivCachePath(). Made on first use under
  // a lock (loading the list; a failure is logged "failed to load targets:
  // %@" and leaves it empty); lives until exit.
  static TargetFactory& sharedTargetFactory();

  // A registry of the files in `targetsDir` whose targets' cache folders lie
  // in `cachePath`; loads the list like the shared one.
  TargetFactory(std::string targetsDir, std::string cachePath);
  ~TargetFactory();
  TargetFactory(const TargetFactory&) = delete;
  TargetFactory& operator=(const TargetFactory&) = delete;

  const std::string& targetsDir() const { return targetsDir_; }

  // A copy of the current list.
  std::vector<std::shared_ptr<Target>> sortedTargets() const;
  // The listed target whose UUID equals the text exactly, or null.
  std::shared_ptr<Target> targetWithUUID(const std::string& uuid) const;

  // Writes the target's file atomically (creating the folder), then reloads.
  bool saveTarget(const Target& target, Error* error);
  // Removes the file, the keychain items and the cache folder, then reloads.
  // Fails only when the file cannot be removed.
  bool deleteTarget(const Target& target, Error* error);
  // Deletes the old target (file, keychain items, cache folder) and, when
  // that worked, saves the new one.
  bool replaceTarget(const Target& oldTarget, const Target& newTarget, Error* error);
  // Deletes every listed target in order, stopping at the first failure;
  // does not reload.
  bool deleteAllTargets(Error* error);
  // Reloads the list now and tells the listeners.
  void refresh();

  void addChangeListener(std::shared_ptr<TargetFactoryChangeListener> listener);
  void removeChangeListener(const std::shared_ptr<TargetFactoryChangeListener>& listener);

  // "<targets folder>/<UUID>.target"; TargetFactoryErrorDomain -1 "invalid
  // target UUID '%@'" when the UUID is not one.
  std::optional<std::string> pathForTarget(const Target& target, Error* error) const;
  // One target file: the file system's error when it cannot be read; -1
  // "error parsing %@: %@" when it is no property list; -1 "unknown target
  // type '%@'" when its "targetType" is not "s3".
  static std::shared_ptr<Target> targetWithPlistPath(const std::string& path, Error* error);
  // Every target file of the folder, sorted by UUID; empty when the folder
  // does not exist; nothing when it cannot be listed.
  std::optional<std::vector<std::shared_ptr<Target>>> loadSortedTargets(Error* error) const;

 private:
  bool doDeleteTarget(const Target& target, Error* error);
  // Reload and tell the listeners.
  void targetFilesChanged();
  void monitorForChanges();
  void stopMonitor();

  const std::string targetsDir_;
  const std::string cachePath_;

  mutable std::mutex lock_;  // guards sortedTargets_, listeners_, monitor_
  std::vector<std::shared_ptr<Target>> sortedTargets_;
  std::set<std::shared_ptr<TargetFactoryChangeListener>> listeners_;
  std::recursive_mutex reloadLock_;  // one reload (and its listener calls) at a time
  std::thread monitor_;
  int stopFd_ = -1;  // eventfd that ends the monitor thread
};

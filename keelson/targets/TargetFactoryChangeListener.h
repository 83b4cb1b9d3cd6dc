#pragma once
// What the target registry (TargetFactory) tells its listeners after a
// reload of the target files. Calls come from the thread that reloads (the
// registry's change monitor, or the caller of a save, deletion or refresh),
// one at a time, in no fixed order among targets or listeners.
#include <memory>

class Target;

class TargetFactoryChangeListener {
 public:
  virtual ~TargetFactoryChangeListener() = default;
  virtual void targetFactoryTargetWasAdded(const std::shared_ptr<Target>& target) = 0;
  // The target file of a UUID now holds another target (plist forms differ).
  virtual void targetFactoryTargetWasUpdatedFrom(const std::shared_ptr<Target>& oldTarget,
                                                 const std::shared_ptr<Target>& newTarget) = 0;
  virtual void targetFactoryTargetWasDeleted(const std::shared_ptr<Target>& oldTarget) = 0;
};

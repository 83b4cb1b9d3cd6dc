#pragma once
// One transition of a lifecycle rule: objects move to `storageClass` (as
// the service names it; none when the document gave none) `days` days
// after their creation. An immutable value.
#include <cstdint>
#include <optional>
#include <string>

class LifecycleTransition {
 public:
  LifecycleTransition(std::optional<std::string> storageClass, uint64_t days)
      : storageClass_(std::move(storageClass)), days_(days) {}

  const std::optional<std::string>& storageClass() const { return storageClass_; }
  uint64_t days() const { return days_; }

  // "<Transition><Days>%ld</Days><StorageClass>%@</StorageClass></Transition>",
  // the storage class XML-escaped.
  std::string toXML() const;
  // "<LifecycleTransition storageclass=%@ days=%ld>".
  std::string description() const;

 private:
  std::optional<std::string> storageClass_;
  uint64_t days_;
};

/*
 * Swaps the value under the lock but drops the old one after it, so a destructor may use this
 * object without deadlock.
 */
#include "keelson/shared/DatedObject.h"

#include <utility>

std::shared_ptr<void> DatedObject::obj() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return obj_;
}

void DatedObject::setObj(std::shared_ptr<void> obj) {
  std::shared_ptr<void> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(obj_, std::move(obj));
  }
  // `old` is released here, outside the lock.
}

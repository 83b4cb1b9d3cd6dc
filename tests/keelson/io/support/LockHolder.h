#pragma once
// A child process that holds an exclusive flock on a file until it is let
// go (or the object ends), as another process sharing a cache or a lock
// file would. The constructor returns once the child holds the lock, or
// once it failed to (locked() tells which).
#include <string>

#include <sys/types.h>

namespace iotest {

class LockHolder {
 public:
  // `create`: the file is made (mode 0666) when missing; otherwise it must
  // exist.
  explicit LockHolder(const std::string& path, bool create = false);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }
  // Lets the lock go and waits for the child to end.
  void letGo();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace iotest

/*
 * Forks a child that takes the lock and reports over one pipe, then waits on a second pipe until
 * the parent lets it go.
 */
#include "keelson/io/support/LockHolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace iotest {

LockHolder::LockHolder(const std::string& path, bool create) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Without this the child would keep its own release pipe open and never see its end if the
    // parent vanished.
    close(release[1]);
    const int fd = create ? open(path.c_str(), O_RDWR | O_CREAT, 0666) : open(path.c_str(), O_RDWR);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    (void)read(release[0], &c, 1);
    _exit(0);  // ending closes the descriptor, which drops the lock
  }
  close(ready[1]);
  close(release[0]);
  if (pid_ < 0) {
    close(ready[0]);
    close(release[1]);
    return;
  }
  release_ = release[1];
  char ok = 'n';
  // A child that ends without reporting gives a read of 0 bytes, which counts as not locked.
  locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
}

LockHolder::~LockHolder() { letGo(); }

void LockHolder::letGo() {
  if (release_ >= 0) {
    (void)write(release_, "x", 1);
    close(release_);
    // Resetting both members makes a second call, such as the destructor's, do nothing.
    release_ = -1;
  }
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace iotest

/*
 * Swaps a copy of /etc in for the real one within a private mount namespace. enterMountNamespace()
 * has to succeed first, since bind() refuses until entered_ is set. bound_ then allows one bind at
 * a time, until unbind() clears it.
 */
#include "restore/support/PrivateUsers.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace endtoend {
namespace {

bool append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  return static_cast<bool>(out.flush());
}

// Makes one shell word for system(): a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string PrivateUsers::enterMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  // Without this a shared / would pass the later bind on to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + strerror(errno);
  }
  entered_ = true;
  return "";
}

std::string PrivateUsers::bind(const std::string& copyFolder, const std::string& passwdLines,
                               const std::string& groupLines) {
  // Never over the host's own /etc.
  if (!entered_) return "no private mount namespace was entered";
  if (bound_) return "/etc is already bound";
  if (system(("cp -a /etc " + quoted(copyFolder)).c_str()) != 0) return "cannot copy /etc to " + copyFolder;
  if (!append(copyFolder + "/passwd", passwdLines) || !append(copyFolder + "/group", groupLines)) {
    return "cannot add the test's users to " + copyFolder;
  }
  if (mount(copyFolder.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("binding the copy over /etc: ") + strerror(errno);
  }
  bound_ = true;
  return "";
}

void PrivateUsers::unbind() {
  // MNT_DETACH works even while files under /etc are still open.
  if (bound_) umount2("/etc", MNT_DETACH);
  bound_ = false;
}

}  // namespace endtoend

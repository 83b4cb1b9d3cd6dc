#pragma once
// Users and groups that exist only for one test. The calling thread, and
// every process it starts from then on, moves into a mount namespace of its
// own in which a copy of /etc, with the test's passwd and group lines added,
// is bound over /etc: retriever and setpriv find the test's users there,
// and the host's user and group files are never changed.
//
// The copy is of the whole folder, not of the two files: a file bound over
// /etc/passwd is detached as soon as the host replaces its own passwd file
// (tools write a new file and rename it over the old one).
//
// Each test runs in a process of its own under CTest; the namespace stays
// with the test process, with nothing of the test's mounted once the
// object is gone.
#include <string>

namespace endtoend {

class PrivateUsers {
 public:
  PrivateUsers() = default;
  PrivateUsers(const PrivateUsers&) = delete;
  PrivateUsers& operator=(const PrivateUsers&) = delete;
  ~PrivateUsers() { unbind(); }

  // Moves the calling thread into a new mount namespace whose mounts
  // propagate nowhere. "" on success, else why it failed.
  std::string enterMountNamespace();

  // Copies /etc to `copyFolder` (which must not exist yet), appends the
  // lines (each ending in a line feed) to its passwd and group files and
  // binds it over /etc. Refused unless this object has entered a namespace
  // as above. "" on success, else why it failed.
  std::string bind(const std::string& copyFolder, const std::string& passwdLines, const std::string& groupLines);
  // Removes the bind over /etc (also done at the end).
  void unbind();

 private:
  bool entered_ = false;
  bool bound_ = false;
};

}  // namespace endtoend

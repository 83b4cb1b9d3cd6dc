#pragma once
// Extended attributes of one file-system entry, never following a symbolic
// link at the path (the l*xattr calls).
//
// A backup names attributes as macOS does ("com.apple.FinderInfo",
// "com.example.tag"). Linux keeps such names only in its "user." namespace,
// so every backup name n is stored as "user.n", and only "user.*" names are
// listed or removed: the other namespaces hold POSIX ACLs, security labels
// and capabilities, which restoring a backup's attributes must neither wipe
// nor set.
//
// Each call comes in two forms: by path (the l*xattr calls), and on an entry
// held open by NoFollowPath (reached through its /proc name, so exactly the
// opened entry is read or changed whatever happens to its name). Linux keeps
// no user attributes on a symbolic link: on a held link the list is empty, a
// value reads as ENODATA and setting one fails with EPERM, as the kernel
// answers for a link's own "user." names.
//
// The calls mirror the system calls: a size or 0 on success, -1 with errno
// set on failure. Sizes of lists are those of the platform's raw name list
// (all namespaces); userNames() turns such a list into backup names.
// Stateless; any thread.
#include <sys/types.h>

#include <string>
#include <vector>

class NoFollowPath;

class ExtendedAttributes {
 public:
  ExtendedAttributes() = delete;

  // The namespace every backup name is stored under.
  static constexpr const char* kUserPrefix = "user.";

  // "user." + name.
  static std::string platformName(const std::string& name);

  // llistxattr(path, list, size): with a null list (or size 0) the size the
  // raw name list needs.
  static ssize_t list(const std::string& path, char* list, size_t size);
  // The backup names in a raw list of `length` bytes of zero-terminated
  // names: the "user." names without their prefix, in list order. Other
  // namespaces and a last name without terminator are left out.
  static std::vector<std::string> userNames(const char* list, size_t length);

  // lgetxattr of the backup name; with a null value (or size 0) the value's
  // size.
  static ssize_t get(const std::string& path, const std::string& name, void* value, size_t size);
  // lsetxattr of the backup name, creating or replacing it. 0 or -1.
  static int set(const std::string& path, const std::string& name, const void* value, size_t size);
  // lremovexattr of the backup name. 0 or -1.
  static int remove(const std::string& path, const std::string& name);

  // The same on a held entry.
  static ssize_t list(const NoFollowPath& entry, char* list, size_t size);
  static ssize_t get(const NoFollowPath& entry, const std::string& name, void* value, size_t size);
  static int set(const NoFollowPath& entry, const std::string& name, const void* value, size_t size);
  static int remove(const NoFollowPath& entry, const std::string& name);
};

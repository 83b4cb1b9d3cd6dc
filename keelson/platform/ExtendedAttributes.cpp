/*
 * Maps backup attribute names to Linux extended attributes, once by path and once through a held
 * entry. A listing takes two steps: list() fills a raw buffer, and userNames() cuts it into the
 * names that get(), set() and remove() accept. Those three add the prefix again through
 * platformName(), so callers pass names without it. Failures stay in errno, as the system calls
 * leave them.
 */
#include "keelson/platform/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/NoFollowPath.h"

std::string ExtendedAttributes::platformName(const std::string& name) {
  return std::string(kUserPrefix) + name;
}

ssize_t ExtendedAttributes::list(const std::string& path, char* list, size_t size) {
  // Size 0 only asks for the length needed. The list can grow before the next call, which then
  // fails with ERANGE, so a caller that sizes its buffer this way must be ready to repeat.
  return llistxattr(path.c_str(), size == 0 ? nullptr : list, size);
}

std::vector<std::string> ExtendedAttributes::userNames(const char* list, size_t length) {
  std::vector<std::string> names;
  const size_t prefixLength = std::strlen(kUserPrefix);
  size_t pos = 0;
  while (pos < length) {
    const void* end = std::memchr(list + pos, '\0', length - pos);
    if (!end) break;
    size_t nameLength = static_cast<const char*>(end) - (list + pos);
    // The strict comparison drops a bare "user.", which would give an empty name. For "user.tag"
    // the length is 8 and the prefix 5, so "tag" is kept and pos moves on by 9, past the
    // terminator.
    if (nameLength > prefixLength && std::memcmp(list + pos, kUserPrefix, prefixLength) == 0) {
      names.emplace_back(list + pos + prefixLength, nameLength - prefixLength);
    }
    pos += nameLength + 1;
  }
  return names;
}

ssize_t ExtendedAttributes::get(const std::string& path, const std::string& name, void* value,
                                size_t size) {
  return lgetxattr(path.c_str(), platformName(name).c_str(), size == 0 ? nullptr : value, size);
}

int ExtendedAttributes::set(const std::string& path, const std::string& name, const void* value,
                            size_t size) {
  return lsetxattr(path.c_str(), platformName(name).c_str(), value, size, 0);
}

int ExtendedAttributes::remove(const std::string& path, const std::string& name) {
  return lremovexattr(path.c_str(), platformName(name).c_str());
}

ssize_t ExtendedAttributes::list(const NoFollowPath& entry, char* list, size_t size) {
  if (entry.isSymbolicLink()) return 0;
  // The following call is needed here: llistxattr would look at the /proc link itself, not at the
  // entry it leads to. The same holds for the other held forms.
  return listxattr(entry.procPath().c_str(), size == 0 ? nullptr : list, size);
}

ssize_t ExtendedAttributes::get(const NoFollowPath& entry, const std::string& name, void* value,
                                size_t size) {
  if (entry.isSymbolicLink()) {
    errno = ENODATA;
    return -1;
  }
  return getxattr(entry.procPath().c_str(), platformName(name).c_str(), size == 0 ? nullptr : value,
                  size);
}

int ExtendedAttributes::set(const NoFollowPath& entry, const std::string& name, const void* value,
                            size_t size) {
  if (entry.isSymbolicLink()) {
    errno = EPERM;
    return -1;
  }
  return setxattr(entry.procPath().c_str(), platformName(name).c_str(), value, size, 0);
}

int ExtendedAttributes::remove(const NoFollowPath& entry, const std::string& name) {
  if (entry.isSymbolicLink()) {
    errno = ENODATA;
    return -1;
  }
  return removexattr(entry.procPath().c_str(), platformName(name).c_str());
}

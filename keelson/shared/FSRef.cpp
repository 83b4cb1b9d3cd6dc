/*
 * Builds references to file-system entries, either by looking a path up with lstat or by taking
 * over an entry already held open. Both path-based calls go through statusOfEntry, which checks
 * the text, reads the type and maps errno to a File Manager status. The output reference is filled
 * in only after that succeeds, so a failed call leaves the caller's old reference as it was.
 */
#include "keelson/shared/FSRef.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Log.h"

namespace {

int32_t statusForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FSRef::kStatusFileNotFound;
    case ENAMETOOLONG:
    case EILSEQ:
      return FSRef::kStatusBadName;
    default:
      return FSRef::kStatusIOError;
  }
}

int32_t statusOfEntry(const std::string& path, mode_t* type) {
  // lstat stops at the first NUL, so a path containing one would be answered for a different,
  // shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return FSRef::kStatusBadName;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    VTLogDebug("catalog reference of %@: lstat error %d: %s", path, err, strerror(err));
    return statusForErrno(err);
  }
  *type = st.st_mode & S_IFMT;
  return 0;
}

}  // namespace

int32_t FSRef::makeWithPath(const std::string& path, FSRef* ref, bool* isDirectory) {
  mode_t type = 0;
  int32_t status = statusOfEntry(path, &type);
  if (status != 0) return status;
  if (ref) {
    ref->path_ = path;
    ref->type_ = type;
    // A reused reference may still hold an entry from makeWithEntry; keeping it would pair the new
    // path with the old entry.
    ref->entry_.reset();
  }
  if (isDirectory) *isDirectory = S_ISDIR(type);
  return 0;
}

int32_t FSRef::makeWithName(const FSRef& parent, const std::string& name, FSRef* ref) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kStatusBadName;
  }
  // The path is joined in a local and `parent` is not read again, so `ref` may point to `parent`
  // itself.
  std::string path = parent.path_;
  // A parent "/" and the name "etc" give "/etc", not "//etc".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  mode_t type = 0;
  int32_t status = statusOfEntry(path, &type);
  if (status != 0) return status;
  if (ref) {
    ref->path_ = std::move(path);
    ref->type_ = type;
    ref->entry_.reset();
  }
  return 0;
}

int32_t FSRef::makeWithEntry(std::shared_ptr<const NoFollowPath> entry, std::string path, FSRef* ref,
                             bool* isDirectory) {
  // The type comes from the held entry, with no lookup of `path`, and must be read before `entry`
  // is moved from below.
  const mode_t type = entry->fileType();
  if (isDirectory) *isDirectory = S_ISDIR(type);
  if (ref) {
    ref->path_ = std::move(path);
    ref->type_ = type;
    ref->entry_ = std::move(entry);
  }
  return 0;
}

bool FSRef::isDirectory() const { return S_ISDIR(type_); }
bool FSRef::isRegularFile() const { return S_ISREG(type_); }
bool FSRef::isSymbolicLink() const { return S_ISLNK(type_); }

/*
 * Converts between an entry's POSIX access ACL and its text form. The overloads that take only a
 * path open it as a NoFollowPath and pass it to the overloads that take a held entry, where the
 * libacl calls on the entry are made. Reading treats a missing entry, a symbolic link or a file
 * system without ACLs as success with no text, while writing reports each of these as an error.
 * Objects from libacl are owned here and must be released with acl_free on every way out.
 */
#include "keelson/shared/FileACL.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// Always returns false, so a caller can log, fill in the error and leave in one statement.
bool openFailure(int rc, const std::string& path, Error* error) {
  VTLogError("lstat(%@) error %d: %s", path, rc, strerror(rc));
  if (rc == ENOENT) {
    setError(error, Error::make(FileACL::kErrorDomain, kErrorNotFound, "%@ not found", path));
  } else {
    setError(error, Error::make(kUnixErrorDomain, rc, "%@: %s", path, strerror(rc)));
  }
  return false;
}

}  // namespace

bool FileACL::aclText(std::optional<std::string>* text, const std::string& path, Error* error) {
  // Cleared before anything else, so that no early return leaves text from a previous call for the
  // caller to mistake for this entry's ACL.
  if (text) text->reset();
  NoFollowPath entry;
  int rc = entry.open(path);
  if (rc == ENOENT) return true;
  if (rc != 0) {
    VTLogError("acl_get_link_np(%@) error %d: %s", path, rc, strerror(rc));
    setError(error,
             Error::make(kUnixErrorDomain, rc, "failed to get ACL of %@: %s", path, strerror(rc)));
    return false;
  }
  return aclText(text, entry, path, error);
}

bool FileACL::aclText(std::optional<std::string>* text, const NoFollowPath& entry,
                      const std::string& path, Error* error) {
  if (text) text->reset();
  if (entry.isSymbolicLink()) return true;
  int rc = 0;
  acl_t acl = acl_get_file(entry.procPath().c_str(), ACL_TYPE_ACCESS);
  if (!acl) rc = errno;
  // With these codes `acl` is null, so there is nothing to free. ENOENT covers an entry that
  // vanished after it was opened.
  if (rc == ENOENT || rc == ENOTSUP || rc == ENODATA) return true;
  if (rc != 0) {
    VTLogError("acl_get_link_np(%@) error %d: %s", path, rc, strerror(rc));
    setError(error,
             Error::make(kUnixErrorDomain, rc, "failed to get ACL of %@: %s", path, strerror(rc)));
    return false;
  }
  // Zero means that the mode bits express the whole list, as with user::rw-, group::r--,
  // other::r--. An added user:1000:r-- entry makes the result 1, and the conversion goes on.
  if (acl_equiv_mode(acl, nullptr) == 0) {
    acl_free(acl);
    return true;
  }
  char* converted = acl_to_text(acl, nullptr);
  if (!converted) {
    // errno is saved first because acl_free and the logging may overwrite it.
    int e = errno;
    acl_free(acl);
    VTLogError("acl_to_text from %@ error %d: %s", path, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to convert ACL of %@ to text: %s",
                                path, strerror(e)));
    return false;
  }
  // The text is copied because `converted` belongs to libacl and is released on the next line.
  if (text) *text = std::string(converted);
  acl_free(converted);
  acl_free(acl);
  return true;
}

bool FileACL::writeACLText(const std::string& text, const std::string& path, Error* error) {
  // The text is checked before the path is looked at.
  acl_t acl = acl_from_text(text.c_str());
  if (acl) acl_free(acl);
  // Unparsable text is sent on with an empty entry on purpose: the overload parses first and
  // returns the conversion failure before it looks at the entry. Bad text is thus reported even
  // when the path is missing too.
  if (!acl) return writeACLText(text, NoFollowPath(), path, error);
  NoFollowPath entry;
  int rc = entry.open(path);
  if (rc != 0) return openFailure(rc, path, error);
  return writeACLText(text, entry, path, error);
}

bool FileACL::writeACLText(const std::string& text, const NoFollowPath& entry,
                           const std::string& path, Error* error) {
  VTLogDebug("applying ACL %@ to %@", text, path);
  acl_t acl = acl_from_text(text.c_str());
  if (!acl) {
    int e = errno;
    VTLogError("acl_from_text(%@) error %d: %s", text, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to convert ACL text '%@' to ACL: %s",
                                text, strerror(e)));
    return false;
  }
  // The outcome is gathered in `rc` so that the single acl_free below serves success and failure
  // alike.
  int rc = 0;
  if (!entry.isOpen()) {
    rc = EBADF;
  } else if (entry.isSymbolicLink()) {
    rc = EOPNOTSUPP;
  } else if (acl_set_file(entry.procPath().c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    rc = errno;
  }
  acl_free(acl);
  // An entry that is not open is reported in the form of a failed open, not as a failure to set
  // the ACL.
  if (rc == EBADF) return openFailure(EBADF, path, error);
  if (rc != 0) {
    VTLogError("acl_set(%@) error %d: %s", path, rc, strerror(rc));
    setError(error, Error::make(kUnixErrorDomain, rc, "failed to set ACL '%@' on %@: %s", text,
                                path, strerror(rc)));
    return false;
  }
  return true;
}

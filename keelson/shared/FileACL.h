#pragma once
// A file's access control list as text and back, through libacl.
//
// Linux stand-in: the list is the POSIX access ACL (ACL_TYPE_ACCESS) in the
// text form of acl_to_text; a file has "no extended ACL" when its list holds
// only the three entries its mode already gives. Linux symbolic links carry
// no ACL: reading one answers no text, writing one fails with EOPNOTSUPP.
// Darwin's extended-ACL text (as stored by backups made on a Mac) does not
// parse here and fails as a conversion failure.
//
// The path is opened once without following a final symbolic link
// (NoFollowPath) and the ACL is read from and set on that entry, so a link
// swapped in after the check is never followed. Both calls also take an
// entry the caller holds open already; the path then only names it in
// messages.
//
// Errors: "UnixErrorDomain" with errno; "FileACLErrorDomain" -2 "%@ not
// found" when writing to a missing path. Thread-safe; no state.
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class NoFollowPath;

class FileACL {
 public:
  static constexpr const char* kErrorDomain = "FileACLErrorDomain";

  FileACL() = delete;

  // True with the ACL text in `text`, or true with no text when the entry
  // has no extended ACL or does not exist; false with "failed to get ACL of
  // %@: %s" or "failed to convert ACL of %@ to text: %s".
  static bool aclText(std::optional<std::string>* text, const std::string& path, Error* error);
  // Applies the ACL text to the entry. False with "failed to convert ACL text
  // '%@' to ACL: %s", "%@ not found" (-2), "%@: %s" or "failed to set ACL
  // '%@' on %@: %s".
  static bool writeACLText(const std::string& text, const std::string& path, Error* error);
  // The same on a held entry.
  static bool aclText(std::optional<std::string>* text, const NoFollowPath& entry,
                      const std::string& path, Error* error);
  static bool writeACLText(const std::string& text, const NoFollowPath& entry,
                           const std::string& path, Error* error);
};

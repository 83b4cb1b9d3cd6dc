#pragma once
// A catalog reference: the stand-in for the File Manager's reference to one
// file-system entry. Linux has no catalog, so a reference names its entry by
// path and remembers the entry's file type. Making one succeeds for any
// entry that exists; it never follows a symbolic link at the path itself
// (the link's own reference is made), while folders earlier in the path are
// resolved as usual. The Finder information behind a reference is read and
// written by FinderInfo.
//
// A reference can also be made from an entry held open (NoFollowPath): it
// then keeps that entry open, and the Finder information behind it is read
// and written on exactly that entry, whatever becomes of its path (which is
// kept for messages only). The restore makes all its references this way.
//
// The make calls return a File Manager status: 0 on success, else one of
// the values below (the status texts come from OSStatusDescription). A
// reference made from a path does not keep the entry open, so a path
// replaced after the reference was made is seen anew by every later call.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class NoFollowPath;

class FSRef {
 public:
  static constexpr int32_t kStatusIOError = -36;       // any other failure of lstat
  static constexpr int32_t kStatusBadName = -37;       // a name no entry can have
  static constexpr int32_t kStatusFileNotFound = -43;  // nothing at the path

  FSRef() = default;

  // The reference of the entry at `path`; `isDirectory` (may be null) tells
  // whether it is a folder. An empty path, or one too long for the system,
  // is a bad name.
  static int32_t makeWithPath(const std::string& path, FSRef* ref, bool* isDirectory);
  // The reference of the entry `name` (one path component: not empty, ".",
  // ".." and without "/" or NUL, else a bad name) inside the folder that
  // `parent` names; when `parent` is a symbolic link, inside the folder it
  // leads to (only the last component is never followed).
  static int32_t makeWithName(const FSRef& parent, const std::string& name, FSRef* ref);
  // The reference of a held entry (open, not null), named `path` in
  // messages; `isDirectory` (may be null) as above. Always 0.
  static int32_t makeWithEntry(std::shared_ptr<const NoFollowPath> entry, std::string path, FSRef* ref,
                               bool* isDirectory);

  const std::string& path() const { return path_; }
  // The S_IFMT bits of the entry when the reference was made; 0 for a
  // reference that was never made.
  mode_t fileType() const { return type_; }
  bool isDirectory() const;
  bool isRegularFile() const;
  bool isSymbolicLink() const;
  // The held entry of a reference made from one; null otherwise.
  const std::shared_ptr<const NoFollowPath>& entry() const { return entry_; }

 private:
  std::string path_;
  mode_t type_ = 0;
  std::shared_ptr<const NoFollowPath> entry_;
};

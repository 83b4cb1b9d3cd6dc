#pragma once
// The file metadata of one restored file, link or folder: reading its
// current Finder information, and applying owner, permission mode, BSD
// flags, modification time, creation time, Finder flags, extended Finder
// flags and Finder type and creator. Every operation acts on the path
// itself: a symbolic link's own metadata are changed, never its target's.
//
// On Linux (keelson/platform): the Finder values live in the attribute
// "user.com.apple.FinderInfo" (FinderInfo), reached through an FSRef; a
// symbolic link has no mode, so applying one to a link succeeds and changes
// nothing; of the BSD flags only UF_NODUMP is kept (FileFlags; the current
// flags to compare with come from FileFlags::flagsOfPath); a creation time
// cannot be set, so applying one succeeds with a debug line; Finder values
// given to an entry that cannot hold them (a link, a named pipe, a file
// system without user attributes) are skipped the same way.
//
// Errors: "FileAttributesErrorDomain" for reading (-2 path not found, -1
// attributes not readable, 0 Finder information not readable);
// "FileManagerErrorDomain" -1 for a failed Finder-information read or write;
// "UnixErrorDomain" with the errno value for every failed system call.
//
// Every operation comes in two forms: by path, and on an entry held open by
// NoFollowPath, where the path only names the entry in messages and logs.
// The restore uses the held form throughout, so that no path string below
// its destination is resolved again and a name swapped for a link by
// another user leads nowhere; no path length limit applies to it either.
//
// The class operations keep no state and may run on any thread at once. A
// FileAttributes object is used by the thread that made it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/FSRef.h"
#include "repo/Node.h"

class FileAttributes {
 public:
  static const char* errorDomain();  // "FileAttributesErrorDomain"
  static constexpr int64_t kErrorNotFound = -2;
  static constexpr int64_t kErrorNotReadable = -1;
  static constexpr int64_t kErrorCatalogInfo = 0;
  static constexpr const char* kFileManagerErrorDomain = "FileManagerErrorDomain";

  // The current Finder information of `path` (a symbolic link when
  // `isSymLink`), or null with an error. A link whose target does not exist,
  // and an entry whose reference cannot be made, read as flags 0 and no type
  // or creator; a folder has empty type and creator texts.
  static std::unique_ptr<FileAttributes> createWithPath(const std::string& path, bool isSymLink,
                                                        Error* error);
  // The same for a held entry (`isSymLink`: the record says it is a link).
  // Linux keeps no Finder information on a link: a held link reads as not
  // read (flags 0, no type or creator).
  static std::unique_ptr<FileAttributes> createWithEntry(const std::shared_ptr<const NoFollowPath>& entry,
                                                         const std::string& path, bool isSymLink,
                                                         Error* error);
  // What a regular file that has no Finder information reads as (flags 0,
  // empty type and creator texts), for a file this process has just
  // created and given no extended attributes, without reading it.
  static std::unique_ptr<FileAttributes> createForFileWithoutFinderInfo();

  // False only for a symbolic link whose target does not exist.
  bool targetExists() const { return targetExists_; }
  // The 16-bit values, zero-extended; 0 when not read.
  int32_t finderFlags() const { return finderFlags_; }
  int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  // Four-character texts; empty for a folder; absent when not read.
  const std::optional<std::string>& finderFileType() const { return finderFileType_; }
  const std::optional<std::string>& finderFileCreator() const { return finderFileCreator_; }

  // lchown, always (no comparison with the current owner).
  static bool applyUID(int32_t uid, int32_t gid, const std::string& path, Error* error);
  // The permission bits of `mode` (type bits are ignored) on the path itself.
  static bool applyMode(int32_t mode, const std::string& path, bool isDirectory, Error* error);
  // Access and modification time: the seconds and the nanoseconds truncated
  // to microseconds (toward zero), normalised to a non-negative fraction.
  static bool applyMTimeSec(int64_t sec, int64_t nsec, const std::string& path, Error* error);
  // No call when `flags` equal the current flags; otherwise UF_NODUMP is set
  // or cleared and other flags are skipped with a debug line.
  static bool applyFlags(uint64_t flags, const std::string& path, Error* error);
  // The same four on a held entry (the link itself for a link).
  static bool applyUID(int32_t uid, int32_t gid, const NoFollowPath& entry, const std::string& path,
                       Error* error);
  static bool applyMode(int32_t mode, const NoFollowPath& entry, const std::string& path,
                        bool isDirectory, Error* error);
  static bool applyMTimeSec(int64_t sec, int64_t nsec, const NoFollowPath& entry,
                            const std::string& path, Error* error);
  static bool applyFlags(uint64_t flags, const NoFollowPath& entry, const std::string& path,
                         Error* error);
  // The low 16 bits into the Finder flags; the other Finder bytes stay.
  static bool applyFinderFlags(int32_t flags, const FSRef& ref, bool isDirectory, Error* error);
  static bool applyExtendedFinderFlags(int32_t flags, const FSRef& ref, bool isDirectory,
                                       Error* error);
  // Both texts must be exactly 4 characters long; otherwise nothing changes
  // and the call succeeds.
  static bool applyFinderFileType(const std::optional<std::string>& type,
                                  const std::optional<std::string>& creator, const FSRef& ref,
                                  Error* error);
  // Creation times cannot be set on Linux: a debug line, success.
  static bool applyCreateTimeSec(int64_t sec, int64_t nsec, const FSRef& ref, Error* error);
  // A file entry's recorded Finder flags, extended Finder flags, and file
  // type and creator (when it has either), each where it differs from
  // `current`; stops at the first failure.
  static bool applyFinderInfoOfNode(const Node& node, const FileAttributes& current, const FSRef& ref,
                                    Error* error);

  // A four-character code as text: its bytes, most significant first, as
  // UTF-8 up to the first zero byte; absent when not valid UTF-8.
  static std::optional<std::string> stringForCode(uint32_t code);
  // The code of the first four bytes of the text's UTF-8 (zero-filled).
  static uint32_t codeForString(const std::string& text);

 private:
  FileAttributes() = default;
  // Reads the entry's Finder information into the attributes (a folder has
  // no file type or creator); false with kErrorCatalogInfo when it cannot.
  bool takeFinderInfo(const FSRef& ref, bool isDirectory, const std::string& path, Error* error);

  bool targetExists_ = true;
  int32_t finderFlags_ = 0;
  int32_t extendedFinderFlags_ = 0;
  std::optional<std::string> finderFileType_;
  std::optional<std::string> finderFileCreator_;
};

// The reference of the path's last component itself, never following it when
// it is a symbolic link. A trailing "/" is dropped first. Returns 0, a status
// of FSRef for the parent folder or the component, 4 when the component is
// not UTF-8, 5 when it needs more than 254 UTF-16 units, and FSRef's bad-name
// status for a path without "/". The path may have any length.
int32_t makeLinkFSRef(const char* path, FSRef* ref);
// The reference of a held entry whose last path component is `name` (the
// entry itself, a link included): 4 and 5 for names as above, else 0.
int32_t makeLinkFSRef(const std::shared_ptr<const NoFollowPath>& entry, const std::string& name,
                      const std::string& path, FSRef* ref);

#pragma once
// The Finder information of one file or folder: the 32 bytes macOS keeps in
// its catalog, a file's type and creator codes and the Finder flags, then
// the extended Finder information with the extended Finder flags. Linux has
// no such catalog field, so the bytes live in the extended attribute
// "user.com.apple.FinderInfo": the name and layout under which macOS itself
// shows them as an attribute, so that a backup's "com.apple.FinderInfo"
// attribute and the Finder values of its records meet in one place.
//
// Layout, big-endian: 0 file type (4 bytes, files), 4 creator (4 bytes,
// files), 8 Finder flags (16 bits, files and folders), 24 extended Finder
// flags (16 bits, files and folders); the other bytes are kept as read.
//
// A reference made from a held entry (FSRef::makeWithEntry) is read and
// written on that entry itself; one made from a path, on the path.
//
// Linux keeps user attributes only on regular files and folders: any other
// entry (a symbolic link, a named pipe) reads as all zero and cannot store
// Finder information. A value of a length other than 32 bytes reads as its
// first 32 bytes, zero-filled. A plain value; any thread.
#include <array>
#include <cstddef>
#include <cstdint>

#include "keelson/shared/FSRef.h"

class FinderInfo {
 public:
  // The backup name of the attribute (stored as "user.com.apple.FinderInfo").
  static constexpr const char* kAttributeName = "com.apple.FinderInfo";
  static constexpr size_t kLength = 32;

  // All zero: no Finder information.
  FinderInfo() = default;

  // The Finder information of the referenced entry, never following a
  // symbolic link: all zero when the entry has none, cannot hold any, or its
  // file system has no user attributes. 0 or an errno value.
  static int read(const FSRef& ref, FinderInfo* info);
  // Stores the bytes on the referenced entry; all-zero bytes remove the
  // attribute. For an entry that cannot hold Finder information, or on a file
  // system without user attributes, nothing is stored, `*stored` (may be
  // null) becomes false and the call succeeds. 0 or an errno value.
  int write(const FSRef& ref, bool* stored) const;

  uint16_t finderFlags() const { return get16(kFinderFlagsOffset); }
  void setFinderFlags(uint16_t flags) { put16(kFinderFlagsOffset, flags); }
  uint16_t extendedFinderFlags() const { return get16(kExtendedFinderFlagsOffset); }
  void setExtendedFinderFlags(uint16_t flags) { put16(kExtendedFinderFlagsOffset, flags); }
  uint32_t fileType() const { return get32(kFileTypeOffset); }
  void setFileType(uint32_t code) { put32(kFileTypeOffset, code); }
  uint32_t fileCreator() const { return get32(kFileCreatorOffset); }
  void setFileCreator(uint32_t code) { put32(kFileCreatorOffset, code); }

  bool isZero() const;
  const std::array<uint8_t, kLength>& bytes() const { return bytes_; }

 private:
  static constexpr size_t kFileTypeOffset = 0;
  static constexpr size_t kFileCreatorOffset = 4;
  static constexpr size_t kFinderFlagsOffset = 8;
  static constexpr size_t kExtendedFinderFlagsOffset = 24;

  uint16_t get16(size_t at) const;
  void put16(size_t at, uint16_t v);
  uint32_t get32(size_t at) const;
  void put32(size_t at, uint32_t v);

  std::array<uint8_t, kLength> bytes_{};
};

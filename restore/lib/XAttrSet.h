#pragma once
// The extended attributes of one file, link or folder: attribute names (as
// the backup names them, "com.apple.FinderInfo") with their value bytes.
// A backup stores them as one blob in the serialised form below; the restore
// items read such a blob into a set and make a restored path's attributes
// exactly that set. Every access to a path works on the path itself and
// never follows a symbolic link; on Linux a name n lives in the path's
// attribute "user.n", and only "user.*" attributes are read or removed
// (keelson/platform/ExtendedAttributes).
//
// Serialised form "XAttrSetV002" (binary field encoding, big-endian):
//   12 bytes  "XAttrSetV002", no terminator
//   UInt64    count of entries
//   entries   String name (present flag, UInt64 length, UTF-8), then
//             Data value (UInt64 length, bytes; 0 allowed)
// Entries come in any order; a name that occurs twice keeps its last value.
// Reading is bounded by the bytes the stream delivers: nothing is reserved
// from the stored count or lengths. An entry without a usable name (absent,
// not UTF-8, empty or holding NUL) is skipped with a warning.
//
// Errors: "XAttrSetErrorDomain" -2 "%@ not found" (path), -3 "invalid
// XAttrSet header"; the stream's own errors; "UnixErrorDomain" with the
// errno value for failed system calls.
//
// Reading from and applying to a path also come in a form for an entry held
// open by NoFollowPath (the path then only names it in messages): the
// restore reaches every entry that way.
//
// A set is used by the thread that made it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class XAttrSet {
 public:
  static const char* errorDomain();  // "XAttrSetErrorDomain"
  static constexpr int64_t kErrorNotFound = -2;
  static constexpr int64_t kErrorInvalidHeader = -3;
  static constexpr char kHeader[] = "XAttrSetV002";
  static constexpr size_t kHeaderLength = 12;
  static_assert(sizeof(kHeader) == kHeaderLength + 1);

  // An empty set that belongs to no path.
  XAttrSet() = default;

  // The attributes `path` has now. A path whose file system refuses
  // extended attributes (EPERM, EOPNOTSUPP) gives an empty set; any other
  // failure null with the error.
  static std::unique_ptr<XAttrSet> createWithPath(const std::string& path, Error* error);
  static std::unique_ptr<XAttrSet> createWithEntry(const NoFollowPath& entry, const std::string& path,
                                                   Error* error);
  // The set read from a stream in the serialised form, or null with the error.
  static std::unique_ptr<XAttrSet> createWithBufferedInputStream(BufferedInputStream& stream,
                                                                 Error* error);

  // Makes the path's user attributes exactly this set: removes every current
  // one, then sets each of the set's. Stops at the first failure, leaving
  // what was removed or set so far.
  bool applyToFile(const std::string& path, Error* error) const;
  bool applyToEntry(const NoFollowPath& entry, const std::string& path, Error* error) const;

  // Steps of the two creators; on failure the set is unchanged.
  bool loadFromPath(const std::string& path, Error* error);
  bool loadFromEntry(const NoFollowPath& entry, const std::string& path, Error* error);
  bool loadFromInputStream(BufferedInputStream& stream, Error* error);

  std::vector<std::string> names() const;
  uint64_t count() const { return xattrs_.size(); }
  // The sum of the value lengths.
  uint64_t dataLength() const;
  const std::map<std::string, Data>& xattrs() const { return xattrs_; }
  // The path the set was read from; absent for a set read from a stream.
  const std::optional<std::string>& path() const { return path_; }

  // The serialised form, entries in name order.
  Data toData() const;
  // The same into `buffer`, which is emptied first.
  void toBuffer(Data& buffer) const;

 private:
  std::map<std::string, Data> xattrs_;
  std::optional<std::string> path_;
};

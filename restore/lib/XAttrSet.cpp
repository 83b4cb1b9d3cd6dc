/*
 * Carries extended attributes between an opened file-system entry, a map in memory and a
 * serialised stream. The forms that take a path open it as a NoFollowPath and then share the
 * routines that take an entry. Reading an entry's attributes or a stream fills a local map that
 * replaces the set's own as the last step, so a load that fails part-way changes nothing. Applying
 * first reads what the entry has now, so it depends on the loading code too.
 */
#include "restore/lib/XAttrSet.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/io/DataIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/platform/ExtendedAttributes.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

Error notFound(const std::string& path) {
  return Error::make(XAttrSet::errorDomain(), XAttrSet::kErrorNotFound, "%@ not found", path);
}

// The entry at the path cannot be opened (to be read without following it).
bool openFailure(int err, const std::string& path, Error* error) {
    VTLogError("xattrs: lstat(%@) error %d: %s", path, err, strerror(err));
    // Only ENOENT gets the set's own error; any other errno keeps its value under
    // kUnixErrorDomain. createWithPath returns it as it is, so EPERM from opening is a failure,
    // while createWithEntry takes EPERM from listing as no attributes.
    setError(error, err == ENOENT ? notFound(path)
                                  : Error::make(kUnixErrorDomain, err, "xattr lstat(%@): %s", path,
                                                strerror(err)));
  return false;
}

bool isUsableName(const std::optional<std::string>& name) {
  return name && !name->empty() && name->find('\0') == std::string::npos;
}

}  // namespace

const char* XAttrSet::errorDomain() { return "XAttrSetErrorDomain"; }

std::unique_ptr<XAttrSet> XAttrSet::createWithPath(const std::string& path, Error* error) {
  NoFollowPath entry;
  if (int err = entry.open(path)) {
    openFailure(err, path, error);
    return nullptr;
  }
  return createWithEntry(entry, path, error);
}

std::unique_ptr<XAttrSet> XAttrSet::createWithEntry(const NoFollowPath& entry, const std::string& path,
                                                    Error* error) {
  auto set = std::make_unique<XAttrSet>();
  // Kept apart from the caller's error, which stays untouched when the failure is one of those
  // tolerated below.
  Error loadError;
  if (!set->loadFromEntry(entry, path, &loadError)) {
    // A file system without extended attributes answers EPERM, or on Linux
    // EOPNOTSUPP: it has none to read.
    if (loadError.domain() == kUnixErrorDomain &&
        (loadError.code() == EPERM || loadError.code() == EOPNOTSUPP)) {
      VTLogDebug("%@ doesn't support extended attributes; skipping", path);
    } else {
      setError(error, std::move(loadError));
      return nullptr;
    }
  }
  // The loaders do not record a path, only this creator does; calling loadFromPath on a set leaves
  // path() as it was.
  set->path_ = path;
  return set;
}

std::unique_ptr<XAttrSet> XAttrSet::createWithBufferedInputStream(BufferedInputStream& stream,
                                                                  Error* error) {
  auto set = std::make_unique<XAttrSet>();
  if (!set->loadFromInputStream(stream, error)) return nullptr;
  return set;
}

bool XAttrSet::loadFromInputStream(BufferedInputStream& stream, Error* error) {
  uint8_t header[kHeaderLength];
  if (!stream.readExactly(kHeaderLength, header, error)) return false;
  if (std::memcmp(header, kHeader, kHeaderLength) != 0) {
    setError(error, Error(errorDomain(), kErrorInvalidHeader, std::string("invalid XAttrSet header")));
    return false;
  }
  uint64_t count = 0;
  if (!IntegerIO::readUInt64(&count, stream, error)) return false;
  // Every entry takes bytes of its own, so a false count ends at the end of
  // the stream; nothing is reserved from it.
  std::map<std::string, Data> xattrs;
  for (uint64_t i = 0; i < count; ++i) {
    std::optional<std::string> name;
    if (!StringIO::read(&name, stream, error)) return false;
    Data value;
    if (!DataIO::read(&value, stream, error)) return false;
    // Judged only after the value has been read too: skipping between the two would leave the
    // stream inside this entry, and the next name would be read from value bytes.
    if (!isUsableName(name)) {
      VTLogWarn("skipping extended attribute #%llu without a usable name in %@",
                static_cast<unsigned long long>(i), stream.description());
      continue;
    }
    xattrs[*name] = std::move(value);
  }
  xattrs_ = std::move(xattrs);
  return true;
}

bool XAttrSet::loadFromPath(const std::string& path, Error* error) {
  NoFollowPath entry;
  if (int err = entry.open(path)) {
    return openFailure(err, path, error);
  }
  return loadFromEntry(entry, path, error);
}

bool XAttrSet::loadFromEntry(const NoFollowPath& entry, const std::string& path, Error* error) {
  // Sockets, pipes and devices count as having no attributes: success with an empty set, without
  // asking the system.
  if (!entry.isRegularFile() && !entry.isDirectory() && !entry.isSymbolicLink()) {
    xattrs_.clear();
    return true;
  }

  ssize_t size = ExtendedAttributes::list(entry, nullptr, 0);
  if (size < 0) {
    int err = errno;
    VTLogError("listxattr(%@) error %d: %s", path, err, strerror(err));
    setError(error, err == ENOENT
                        ? notFound(path)
                        : Error::make(kUnixErrorDomain, err,
                                      "failed to get size of extended attributes of %@: %s", path,
                                      strerror(err)));
    return false;
  }
  std::map<std::string, Data> xattrs;
  if (size > 0) {
    std::vector<char> list(static_cast<size_t>(size));
    // The list may change between the two calls. If it shrank, `listed` is less than the buffer's
    // size and only that many bytes are parsed below.
    ssize_t listed = ExtendedAttributes::list(entry, list.data(), list.size());
    if (listed < 0) {
      int err = errno;
      VTLogError("listxattr(%@) error %d: %s", path, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err,
                                  "failed to list extended attributes of %@ (%ld bytes): %s", path,
                                  static_cast<long>(size), strerror(err)));
      return false;
    }
    for (const std::string& name :
         ExtendedAttributes::userNames(list.data(), static_cast<size_t>(listed))) {
      ssize_t valueSize = ExtendedAttributes::get(entry, name, nullptr, 0);
      Data value;
      if (valueSize > 0) {
        value.resize(static_cast<size_t>(valueSize));
        ssize_t got = ExtendedAttributes::get(entry, name, value.data(), value.size());
        if (got >= 0) value.resize(static_cast<size_t>(got));
        // Lets the check below serve both calls: a size of 10 followed by a failed read becomes
        // negative here, with errno still that of the read.
        valueSize = got;
      }
      // One unreadable value, such as that of an attribute removed since it was listed, costs only
      // that attribute; the load goes on.
      if (valueSize < 0) {
        int err = errno;
        VTLogError("skipping xattrs %s of %s: error %d: %s", name, path, err, strerror(err));
        continue;
      }
      xattrs[name] = std::move(value);
    }
  }
  xattrs_ = std::move(xattrs);
  return true;
}

bool XAttrSet::applyToFile(const std::string& path, Error* error) const {
  NoFollowPath entry;
  if (int err = entry.open(path)) {
    return openFailure(err, path, error);
  }
  return applyToEntry(entry, path, error);
}

bool XAttrSet::applyToEntry(const NoFollowPath& entry, const std::string& path, Error* error) const {
  // Uses the creator and not loadFromEntry, so a file system without attributes counts as having
  // none. An empty set then applies there without a single change; a non-empty one goes on to the
  // set calls below and reports their error.
  std::unique_ptr<XAttrSet> current = createWithEntry(entry, path, error);
  if (!current) return false;
  // With a and b on the entry and b and c in this set, a and b are removed here, then b and c are
  // set; b is written anew even if its value is the same.
  for (const auto& [name, value] : current->xattrs_) {
    if (ExtendedAttributes::remove(entry, name) != 0) {
      int err = errno;
      VTLogError("removexattr(%@, %@) error %d: %s", path, name, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err,
                                  "failed to remove extended attribute %@ from %@: %s", name, path,
                                  strerror(err)));
      return false;
    }
  }
  for (const auto& [name, value] : xattrs_) {
    if (ExtendedAttributes::set(entry, name, value.data(), value.size()) != 0) {
      int err = errno;
      VTLogError("setxattr(%@, %@) error %d: %s", path, name, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err,
                                  "failed to set extended attribute %@ on %@: %s", name, path,
                                  strerror(err)));
      return false;
    }
  }
  return true;
}

std::vector<std::string> XAttrSet::names() const {
  std::vector<std::string> names;
  names.reserve(xattrs_.size());
  for (const auto& entry : xattrs_) names.push_back(entry.first);
  return names;
}

uint64_t XAttrSet::dataLength() const {
  uint64_t total = 0;
  for (const auto& entry : xattrs_) total += entry.second.size();
  return total;
}

Data XAttrSet::toData() const {
  Data buffer;
  toBuffer(buffer);
  return buffer;
}

void XAttrSet::toBuffer(Data& buffer) const {
  // The length of 12 leaves the terminating NUL out. With the count, an empty set takes 20 bytes;
  // one entry named "a" with a 3-byte value adds 1 + 8 + 1 for the name and 8 + 3 for the value,
  // 41 in all.
  buffer.assign(kHeader, kHeader + kHeaderLength);
  IntegerIO::writeUInt64(xattrs_.size(), buffer);
  for (const auto& [name, value] : xattrs_) {
    StringIO::write(std::optional<std::string>(name), buffer);
    DataIO::write(value, buffer);
  }
}

/*
 * Reads and writes the 32 Finder bytes as one extended attribute, going through the three
 * attribute helpers, which pick the held entry or the path. Reading fills a local value and hands
 * it over only on success, so a failed read leaves the caller's object as it was. Writing looks at
 * the entry's type first, then either removes the attribute or stores all the bytes. The
 * big-endian accessors work on the bytes in memory alone, so a changed flag or code reaches the
 * disk only through a later write.
 */
#include "keelson/shared/FinderInfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "keelson/platform/ExtendedAttributes.h"
#include "keelson/platform/NoFollowPath.h"

namespace {

// The attribute is absent, the entry cannot hold user attributes, or its
// file system has none: there is no Finder information to read.
bool meansNoFinderInfo(int err) { return err == ENODATA || err == EOPNOTSUPP; }

// The attribute calls on the referenced entry: the held one when the
// reference has it, else the path itself.
ssize_t getAttribute(const FSRef& ref, void* value, size_t size) {
  if (ref.entry()) return ExtendedAttributes::get(*ref.entry(), FinderInfo::kAttributeName, value, size);
  return ExtendedAttributes::get(ref.path(), FinderInfo::kAttributeName, value, size);
}

int setAttribute(const FSRef& ref, const void* value, size_t size) {
  if (ref.entry()) return ExtendedAttributes::set(*ref.entry(), FinderInfo::kAttributeName, value, size);
  return ExtendedAttributes::set(ref.path(), FinderInfo::kAttributeName, value, size);
}

int removeAttribute(const FSRef& ref) {
  if (ref.entry()) return ExtendedAttributes::remove(*ref.entry(), FinderInfo::kAttributeName);
  return ExtendedAttributes::remove(ref.path(), FinderInfo::kAttributeName);
}

// The file type of the referenced entry now; 0 with errno when it is gone.
mode_t currentType(const FSRef& ref) {
  // The held entry's stat returns its error while lstat sets errno, so the former is copied into
  // errno to give callers one convention.
  struct stat st {};
  if (ref.entry()) {
    if (int err = ref.entry()->stat(&st)) {
      errno = err;
      return 0;
    }
  } else if (lstat(ref.path().c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & S_IFMT;
}

}  // namespace

int FinderInfo::read(const FSRef& ref, FinderInfo* info) {
  FinderInfo result;
  // A null buffer of size 0 asks only for the value's length.
  ssize_t size = getAttribute(ref, nullptr, 0);
  if (size < 0) {
    int err = errno;
    if (!meansNoFinderInfo(err)) return err;
    size = 0;
  }
  if (size > 0) {
    std::vector<uint8_t> value(static_cast<size_t>(size));
    ssize_t got = getAttribute(ref, value.data(), value.size());
    if (got < 0) {
      // The attribute can disappear between the two calls; that too reads as all zero.
      int err = errno;
      if (!meansNoFinderInfo(err)) return err;
      got = 0;
    }
    // A longer value is cut at 32 bytes and a shorter one leaves the zeros behind it, so 10 bytes
    // read fill bytes 0 to 9.
    std::copy_n(value.begin(), std::min<size_t>(static_cast<size_t>(got), kLength),
                result.bytes_.begin());
  }
  if (info) *info = result;
  return 0;
}

int FinderInfo::write(const FSRef& ref, bool* stored) const {
  if (stored) *stored = false;
  const mode_t type = currentType(ref);
  if (type == 0) return errno;
  if (!S_ISREG(type) && !S_ISDIR(type)) return 0;
  if (isZero()) {
    if (removeAttribute(ref) != 0) {
      int err = errno;
      if (!meansNoFinderInfo(err)) return err;
    }
    if (stored) *stored = true;
    return 0;
  }
  if (setAttribute(ref, bytes_.data(), bytes_.size()) != 0) {
    int err = errno;
    return err == EOPNOTSUPP ? 0 : err;
  }
  if (stored) *stored = true;
  return 0;
}

bool FinderInfo::isZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

uint16_t FinderInfo::get16(size_t at) const {
  // High byte first: 0x40 followed by 0x01 gives 0x4001.
  return static_cast<uint16_t>((bytes_[at] << 8) | bytes_[at + 1]);
}

void FinderInfo::put16(size_t at, uint16_t v) {
  bytes_[at] = static_cast<uint8_t>(v >> 8);
  bytes_[at + 1] = static_cast<uint8_t>(v);
}

uint32_t FinderInfo::get32(size_t at) const {
  return (uint32_t{bytes_[at]} << 24) | (uint32_t{bytes_[at + 1]} << 16) |
         (uint32_t{bytes_[at + 2]} << 8) | uint32_t{bytes_[at + 3]};
}

void FinderInfo::put32(size_t at, uint32_t v) {
  put16(at, static_cast<uint16_t>(v >> 16));
  put16(at + 2, static_cast<uint16_t>(v));
}

#include "commandline/lib/ZipArchive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "commandline/lib/BundleManifest.h"

namespace {

constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kCentralDirectoryHeader = 0x02014b50;
constexpr uint32_t kLocalFileHeader = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 0xffff;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kHostUnix = 3;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint64_t kMaxLinkTarget = 4096;

Error zipError(const std::string& text) { return Error(ZipArchive::errorDomain(), -1, text); }

uint16_t u16(const Data& d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t u32(const Data& d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

bool readLinkTarget(const Data& archive, ZipEntry* entry, Error* error) {
  uint64_t at = entry->localHeaderOffset;
  if (at > archive.size() || archive.size() - at < kLocalHeaderSize || u32(archive, at) != kLocalFileHeader) {
    setError(error, zipError("bad local header for " + entry->name));
    return false;
  }
  uint64_t dataAt = at + kLocalHeaderSize + u16(archive, at + 26) + u16(archive, at + 28);
  if (entry->compressedSize > kMaxLinkTarget * 2 || entry->uncompressedSize > kMaxLinkTarget ||
      dataAt > archive.size() || archive.size() - dataAt < entry->compressedSize) {
    setError(error, zipError("bad link data for " + entry->name));
    return false;
  }
  const uint8_t* data = archive.data() + dataAt;
  if (entry->method == kMethodStored) {
    entry->linkTarget.assign(reinterpret_cast<const char*>(data), entry->compressedSize);
  } else if (entry->method == kMethodDeflated) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      setError(error, zipError("cannot inflate " + entry->name));
      return false;
    }
    std::string out(kMaxLinkTarget + 1, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(entry->compressedSize);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced > kMaxLinkTarget) {
      setError(error, zipError("cannot inflate " + entry->name));
      return false;
    }
    out.resize(produced);
    entry->linkTarget = out;
  } else {
    setError(error, zipError("unsupported compression method for " + entry->name));
    return false;
  }
  if (entry->linkTarget.size() != entry->uncompressedSize || entry->linkTarget.empty() ||
      entry->linkTarget.find('\0') != std::string::npos) {
    setError(error, zipError("bad link target for " + entry->name));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<ZipEntry>> ZipArchive::readEntries(const Data& archive, Error* error) {
  if (archive.size() < kEndRecordSize) {
    setError(error, zipError("not a zip archive"));
    return std::nullopt;
  }
  size_t lowest = archive.size() > kEndRecordSize + kMaxCommentSize ? archive.size() - kEndRecordSize - kMaxCommentSize : 0;
  size_t end = archive.size() - kEndRecordSize;
  bool found = false;
  for (size_t at = end + 1; at-- > lowest;) {
    if (u32(archive, at) == kEndOfCentralDirectory && at + kEndRecordSize + u16(archive, at + 20) == archive.size()) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) {
    setError(error, zipError("not a zip archive (no end of central directory)"));
    return std::nullopt;
  }
  uint16_t disk = u16(archive, end + 4), cdDisk = u16(archive, end + 6);
  uint16_t onDisk = u16(archive, end + 8), total = u16(archive, end + 10);
  uint32_t cdSize = u32(archive, end + 12), cdOffset = u32(archive, end + 16);
  if (disk != 0 || cdDisk != 0 || onDisk != total || total == 0xffff || cdSize == 0xffffffff ||
      cdOffset == 0xffffffff) {
    setError(error, zipError("multi-disk and zip64 archives are not supported"));
    return std::nullopt;
  }
  if (static_cast<uint64_t>(cdOffset) + cdSize > end) {
    setError(error, zipError("central directory out of range"));
    return std::nullopt;
  }
  // unzip takes bytes between the directory and its end record for data
  // put in front of the archive, shifts every offset by their count and
  // would read another directory than this one.
  if (static_cast<uint64_t>(cdOffset) + cdSize != end) {
    setError(error, zipError("bytes lie between the central directory and its end record"));
    return std::nullopt;
  }
  std::vector<ZipEntry> entries;
  size_t at = cdOffset;
  const size_t cdEnd = static_cast<size_t>(cdOffset) + cdSize;
  for (uint16_t i = 0; i < total; ++i) {
    if (cdEnd - at < kCentralHeaderSize || u32(archive, at) != kCentralDirectoryHeader) {
      setError(error, zipError("bad central directory entry"));
      return std::nullopt;
    }
    ZipEntry entry;
    uint16_t madeBy = u16(archive, at + 4);
    entry.flags = u16(archive, at + 8);
    entry.method = u16(archive, at + 10);
    entry.compressedSize = u32(archive, at + 20);
    entry.uncompressedSize = u32(archive, at + 24);
    size_t nameLength = u16(archive, at + 28), extraLength = u16(archive, at + 30),
           commentLength = u16(archive, at + 32);
    uint32_t external = u32(archive, at + 38);
    entry.localHeaderOffset = u32(archive, at + 42);
    if (cdEnd - at - kCentralHeaderSize < nameLength + extraLength + commentLength) {
      setError(error, zipError("bad central directory entry"));
      return std::nullopt;
    }
    const size_t nameAt = at + kCentralHeaderSize;
    entry.name.assign(reinterpret_cast<const char*>(archive.data() + nameAt), nameLength);
    for (size_t x = nameAt + nameLength; x + 4 <= nameAt + nameLength + extraLength;) {
      uint16_t id = u16(archive, x), size = u16(archive, x + 2);
      if (id == kExtraUnicodePath) entry.hasUnicodePathField = true;
      x += 4 + size;
    }
    // unzip restores Unix modes, and links, for several made-by hosts
    // besides Unix; whatever the host, upper attribute bits are taken as a
    // Unix mode, so that every entry unzip could make a link (or give a
    // set-id bit) is checked as one.
    if ((madeBy >> 8) == kHostUnix || (external >> 16) != 0) entry.unixMode = static_cast<mode_t>(external >> 16);
    if (entry.compressedSize == 0xffffffff || entry.uncompressedSize == 0xffffffff ||
        entry.localHeaderOffset == 0xffffffff) {
      setError(error, zipError("multi-disk and zip64 archives are not supported"));
      return std::nullopt;
    }
    entry.isSymlink = entry.unixMode && S_ISLNK(entry.unixMode);
    entry.isDirectory = (!entry.name.empty() && entry.name.back() == '/') ||
                        (entry.unixMode && S_ISDIR(entry.unixMode));
    entries.push_back(entry);
    at = nameAt + nameLength + extraLength + commentLength;
  }
  for (ZipEntry& entry : entries) {
    if (entry.isSymlink && !(entry.flags & kFlagEncrypted) && !readLinkTarget(archive, &entry, error)) {
      return std::nullopt;
    }
  }
  return entries;
}

bool ZipArchive::checkBundleEntries(const std::vector<ZipEntry>& entries, const std::string& bundleName,
                                    Error* error) {
  const std::string prefix = bundleName + "/";
  std::set<std::string> seen;
  BundleManifestContents tree;
  tree.entries["."] = BundleEntry{'d', 0755, 0, "", "", "."};
  for (const ZipEntry& entry : entries) {
    auto refuse = [&](const std::string& why) {
      setError(error, zipError("the archive entry \"" + entry.name + "\" " + why));
      return false;
    };
    if (entry.name.compare(0, prefix.size(), prefix) != 0) return refuse("lies outside " + prefix);
    if (entry.flags & kFlagEncrypted) return refuse("is encrypted");
    if (entry.hasUnicodePathField) return refuse("carries a second (Unicode) name");
    std::string path = entry.name.substr(prefix.size());
    if (!path.empty() && path.back() == '/') {
      if (!entry.isDirectory) return refuse("names a folder but is not one");
      path.pop_back();
    }
    if (path.empty()) path = ".";
    if (entry.name.find('\\') != std::string::npos) return refuse("holds a backslash");
    bool badComponent = false;
    if (path != ".") {
      size_t start = 0;
      while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(start, slash - start);
        badComponent = badComponent || c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos;
        start = slash + 1;
      }
    }
    if (badComponent) return refuse("has an empty, \".\" or \"..\" component");
    if (!seen.insert(path).second) return refuse("appears twice");
    if (entry.unixMode) {
      mode_t type = entry.unixMode & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return refuse("is of an unsupported type");
      if (entry.unixMode & (S_ISUID | S_ISGID)) return refuse("has a set-user-ID or set-group-ID bit");
    }
    if (path == "." && !entry.isDirectory) return refuse("is not a folder");
    BundleEntry node;
    node.path = path;
    node.type = entry.isSymlink ? 'l' : entry.isDirectory ? 'd' : 'f';
    node.target = entry.linkTarget;
    tree.entries[path] = node;
  }
  if (!BundleManifest::linksStayInside(tree, error)) {
    if (error) *error = zipError(error->description());
    return false;
  }
  return true;
}

bool ZipArchive::checkUnpackedSize(const Data& archive, const std::vector<ZipEntry>& entries, uint64_t maxTotal,
                                   uint64_t* total, Error* error) {
  uint64_t sum = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.uncompressedSize > maxTotal - sum) {
      setError(error, zipError("the archive unpacks to more than " + std::to_string(maxTotal) + " bytes"));
      return false;
    }
    sum += entry.uncompressedSize;
  }
  // The sizes the directory declares are what unzip writes only when the
  // data agree: each entry's data must lie in the archive and inflate to
  // exactly its declared size.
  std::vector<uint8_t> scratch(64 * 1024);
  for (const ZipEntry& entry : entries) {
    auto refuse = [&](const std::string& why) {
      setError(error, zipError("the archive entry \"" + entry.name + "\" " + why));
      return false;
    };
    uint64_t at = entry.localHeaderOffset;
    if (at > archive.size() || archive.size() - at < kLocalHeaderSize || u32(archive, at) != kLocalFileHeader) {
      return refuse("has no valid local header");
    }
    uint64_t dataAt = at + kLocalHeaderSize + u16(archive, at + 26) + u16(archive, at + 28);
    if (dataAt > archive.size() || archive.size() - dataAt < entry.compressedSize) {
      return refuse("has data beyond the end of the archive");
    }
    if (entry.method == kMethodStored) {
      if (entry.compressedSize != entry.uncompressedSize) return refuse("does not hold its declared size");
      continue;
    }
    if (entry.method != kMethodDeflated) return refuse("uses an unsupported compression method");
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return refuse("cannot be inflated");
    const uint8_t* data = archive.data() + dataAt;
    uint64_t inLeft = entry.compressedSize, produced = 0;
    int rc = Z_OK;
    for (;;) {
      if (z.avail_in == 0 && inLeft > 0) {
        uInt chunk = static_cast<uInt>(std::min<uint64_t>(inLeft, 1u << 30));
        z.next_in = const_cast<Bytef*>(data + (entry.compressedSize - inLeft));
        z.avail_in = chunk;
        inLeft -= chunk;
      }
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      rc = inflate(&z, Z_NO_FLUSH);
      produced += scratch.size() - z.avail_out;
      if (produced > entry.uncompressedSize || rc == Z_STREAM_END) break;
      // Input left means progress is still possible; none left and no end
      // of stream is a cut-off entry.
      if (rc == Z_OK || (rc == Z_BUF_ERROR && (z.avail_in > 0 || inLeft > 0))) continue;
      break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != entry.uncompressedSize) return refuse("does not inflate to its declared size");
  }
  if (total) *total = sum;
  return true;
}

bool ZipArchive::checkUnpackedLinks(const std::string& bundlePath, Error* error) {
  struct stat st {};
  if (lstat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    setError(error, zipError("the unpacked " + bundlePath + " is not a folder"));
    return false;
  }
  std::optional<std::vector<BundleEntry>> scanned = BundleManifest::scan(bundlePath, error);
  if (!scanned) return false;
  BundleManifestContents tree;
  for (const BundleEntry& entry : *scanned) tree.entries[entry.path] = entry;
  if (!BundleManifest::linksStayInside(tree, error)) {
    if (error) *error = zipError(error->description());
    return false;
  }
  return true;
}

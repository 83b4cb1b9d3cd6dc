/*
 * Reads a zip archive's directory from memory and decides whether its entries may be unpacked as
 * one bundle, then compares the unpacked folder with what was declared. readEntries comes first:
 * it fills the ZipEntry list, including the data offsets and link targets that the other checks
 * rely on. checkBundleEntries judges names, types and links, and checkUnpackedSize inflates the
 * data to prove the declared sizes and CRCs. Its total can then be given to checkUnpackedTree,
 * which looks at the files on disk. Each check stops at the first fault and reports it through the
 * error argument.
 */
#include "commandline/lib/ZipArchive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "commandline/lib/BundleManifest.h"
#include "commandline/lib/FileTree.h"

namespace {

constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kCentralDirectoryHeader = 0x02014b50;
constexpr uint32_t kLocalFileHeader = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
// The comment's length is a 16-bit field, so this bounds how far before the end of the file the
// end record can begin.
constexpr size_t kMaxCommentSize = 0xffff;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kHostUnix = 3;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint32_t kDataDescriptor = 0x08074b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64EndLocator = 0x07064b50;
constexpr size_t kDataDescriptorSize = 12;  // CRC and the two sizes, after an optional signature
constexpr uint16_t kExtraZip64 = 0x0001;
// Traditional encryption, strong encryption, encrypted central directory.
constexpr uint16_t kFlagsEncrypted = 0x0001 | 0x0040 | 0x2000;
constexpr uint16_t kFlagDataDescriptor = 0x0008;

Error zipError(const std::string& text) { return Error(ZipArchive::errorDomain(), -1, text); }

// Zip numbers are little-endian: the bytes 34 12 (hex) read as 0x1234. Neither u16 nor u32 checks
// the range, so callers must first make sure that the 2 or 4 bytes lie in the archive.
uint16_t u16(const Data& d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t u32(const Data& d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// Fills linkTarget from the entry's data. It needs dataOffset, so it can run only after
// checkLayout has set it; the sizes are bounded first because the whole target is held in memory.
bool readLinkTarget(const Data& archive, ZipEntry* entry, Error* error) {
  const uint64_t dataAt = entry->dataOffset;
  if (entry->compressedSize > ZipArchive::kMaxLinkTarget * 2 || entry->uncompressedSize > ZipArchive::kMaxLinkTarget ||
      dataAt > archive.size() || archive.size() - dataAt < entry->compressedSize) {
    setError(error, zipError("bad link data for " + entry->name));
    return false;
  }
  const uint8_t* data = archive.data() + dataAt;
  if (entry->method == kMethodStored) {
    entry->linkTarget.assign(reinterpret_cast<const char*>(data), entry->compressedSize);
  } else if (entry->method == kMethodDeflated) {
    z_stream z{};
    // Negative window bits select raw deflate data, which is what zip entries hold, without a zlib
    // header or checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      setError(error, zipError("cannot inflate " + entry->name));
      return false;
    }
    // One byte more than the longest target allowed, so that a target that is too long shows up as
    // produced > kMaxLinkTarget instead of looking as if it just fitted.
    std::string out(ZipArchive::kMaxLinkTarget + 1, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(entry->compressedSize);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The whole input and output are given at once, so a complete stream must return Z_STREAM_END
    // from this single call; another result means cut-off, damaged or overlong data.
    int rc = inflate(&z, Z_FINISH);
    size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced > ZipArchive::kMaxLinkTarget) {
      setError(error, zipError("cannot inflate " + entry->name));
      return false;
    }
    out.resize(produced);
    entry->linkTarget = out;
  } else {
    setError(error, zipError("unsupported compression method for " + entry->name));
    return false;
  }
  // A NUL would end the target early wherever it is used as a C string, so the link made could
  // differ from the one checked.
  if (entry->linkTarget.size() != entry->uncompressedSize || entry->linkTarget.empty() ||
      entry->linkTarget.find('\0') != std::string::npos) {
    setError(error, zipError("bad link target for " + entry->name));
    return false;
  }
  return true;
}


// The extra fields of an entry's central or local header: a Unicode path
// field is noted (the bundle rule refuses it), a zip64 field or a field
// that runs past the extra area refuses the archive.
bool scanExtraFields(const Data& archive, size_t at, size_t length, ZipEntry* entry, Error* error) {
  // The caller must already have checked that at + length lies within the archive.
  const size_t end = at + length;
  while (at < end) {
    // A field is a 2-byte id, a 2-byte size and then its data. With 9 bytes left, a size of 5 fits
    // exactly and a size of 6 is refused. The first test also keeps the subtraction in the second
    // from wrapping below zero.
    if (end - at < 4 || end - at - 4 < u16(archive, at + 2)) {
      setError(error, zipError("the archive entry \"" + entry->name + "\" has a malformed extra field"));
      return false;
    }
    uint16_t id = u16(archive, at), size = u16(archive, at + 2);
    if (id == kExtraUnicodePath) entry->hasUnicodePathField = true;
    if (id == kExtraZip64) {
      setError(error, zipError("multi-disk and zip64 archives are not supported"));
      return false;
    }
    at += 4 + size;
  }
  return true;
}

// The file must be read one way only: its entries, in the order of their
// offsets, each a local header equal to its central one, its data and (when
// its flags say so) a data descriptor, follow one another from the first
// byte to the central directory with no gap and no overlap. Sets each
// entry's data offset. No end-record or zip64 signature may lie in the tail
// window (where a reader looks for the end record) outside an entry's data.
bool checkLayout(const Data& archive, size_t cdOffset, size_t endRecord, size_t windowStart,
                 std::vector<ZipEntry>* entries, Error* error) {
  // Indexes are sorted, not the entries, so the caller's list keeps the order of the central
  // directory.
  std::vector<size_t> order(entries->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return (*entries)[a].localHeaderOffset < (*entries)[b].localHeaderOffset;
  });
  // The offset at which the next local header must begin. It never passes cdOffset, because each
  // step below checks what is left before moving on; the unsigned subtractions from cdOffset rely
  // on that.
  uint64_t expected = 0;
  for (size_t index : order) {
    ZipEntry& entry = (*entries)[index];
    auto refuse = [&](const std::string& why) {
      setError(error, zipError("the archive entry \"" + entry.name + "\" " + why));
      return false;
    };
    // If an entry at 0 has a 30-byte header, an 8-byte name, no extra field and 100 bytes of data,
    // the next must begin at 138: 137 is an overlap and 139 a gap. Two directory entries that
    // share one local header fail here too.
    if (entry.localHeaderOffset < expected) return refuse("overlaps the entry before it");
    if (entry.localHeaderOffset > expected) {
      return refuse(expected == 0 ? "does not begin at the start of the archive"
                                  : "does not begin where the entry before it ends");
    }
    const uint64_t at = expected;
    if (cdOffset - at < kLocalHeaderSize || u32(archive, at) != kLocalFileHeader) {
      return refuse("has no valid local header");
    }
    const uint16_t flags = u16(archive, at + 6), method = u16(archive, at + 8);
    const uint32_t crc = u32(archive, at + 14), compressed = u32(archive, at + 18), uncompressed = u32(archive, at + 22);
    const size_t nameLength = u16(archive, at + 26), extraLength = u16(archive, at + 28);
    if (cdOffset - at - kLocalHeaderSize < nameLength + extraLength) return refuse("has no valid local header");
    const size_t nameAt = at + kLocalHeaderSize;
    // The names are compared by length and bytes, so a reader that goes by local headers sees the
    // same names as one that goes by the directory.
    if (entry.name.compare(0, std::string::npos, reinterpret_cast<const char*>(archive.data() + nameAt),
                           nameLength) != 0) {
      return refuse("has another name in its local header");
    }
    if (flags != entry.flags || method != entry.method) {
      return refuse("has another method or other flags in its local header");
    }
    // With a data descriptor the local header may leave CRC and sizes 0.
    const bool deferred = (flags & kFlagDataDescriptor) != 0;
    // The central value is the reference. A zero in the local header is accepted in its place only
    // when the descriptor flag is set, and the descriptor itself must then match in full.
    auto agrees = [&](uint32_t local, uint64_t central) { return local == central || (deferred && local == 0); };
    if (!agrees(crc, entry.crc32) || !agrees(compressed, entry.compressedSize) ||
        !agrees(uncompressed, entry.uncompressedSize)) {
      return refuse("has other sizes or another CRC in its local header");
    }
    // Local extra fields can differ from the central ones, so they are scanned as well; a Unicode
    // path field in either header sets the same mark on the entry.
    if (!scanExtraFields(archive, nameAt + nameLength, extraLength, &entry, error)) return false;
    entry.dataOffset = nameAt + nameLength + extraLength;
    if (cdOffset - entry.dataOffset < entry.compressedSize) return refuse("has data beyond the end of the entries");
    uint64_t next = entry.dataOffset + entry.compressedSize;
    if (deferred) {
      // The signature is optional, so a descriptor takes 12 or 16 bytes: after data that ends at
      // 500, the next header is expected at 512 or 516.
      if (cdOffset - next >= 4 && u32(archive, next) == kDataDescriptor) next += 4;
      if (cdOffset - next < kDataDescriptorSize || u32(archive, next) != entry.crc32 ||
          u32(archive, next + 4) != entry.compressedSize || u32(archive, next + 8) != entry.uncompressedSize) {
        return refuse("has a data descriptor that differs from its central entry");
      }
      next += kDataDescriptorSize;
    }
    expected = next;
  }
  // With no entries at all, expected is still 0, so an empty archive passes only if its directory
  // begins at offset 0.
  if (expected != cdOffset) {
    setError(error, zipError("bytes lie between the last entry and the central directory"));
    return false;
  }
  // Moves byte by byte, since a signature can begin at any offset. The accepted end record is the
  // one exception outside entry data, so its comment is searched too.
  for (size_t at = windowStart; at + 4 <= archive.size(); ++at) {
    const uint32_t signature = u32(archive, at);
    if (at == endRecord ||
        (signature != kEndOfCentralDirectory && signature != kZip64EndRecord && signature != kZip64EndLocator)) {
      continue;
    }
    // The entries' data ranges rise with their offsets.
    auto after = std::upper_bound(order.begin(), order.end(), at,
                                  [&](size_t offset, size_t i) { return offset < (*entries)[i].dataOffset; });
    bool inData = false;
    // The entry before `after` is the last whose data begins at or before this offset, so it is
    // the only one that can contain it. If there is none, the signature lies ahead of all data and
    // is refused.
    if (after != order.begin()) {
      const ZipEntry& entry = (*entries)[*std::prev(after)];
      // All four bytes must be data. For data at 100 with 50 bytes, a signature at 146 passes (146
      // + 4 = 150), while one at 147 runs past the end and is refused.
      inData = at + 4 <= entry.dataOffset + entry.compressedSize;
    }
    if (!inData) {
      setError(error, zipError("the archive holds a second end record or a zip64 record"));
      return false;
    }
  }
  return true;
}

}  // namespace

// Works from the back of the file: the end record gives the place of the central directory, the
// directory gives the entries, and the local headers are then held against them. Nothing is
// returned unless the whole archive passes.
std::optional<std::vector<ZipEntry>> ZipArchive::readEntries(const Data& archive, Error* error) {
  // Also keeps archive.size() - kEndRecordSize below from wrapping.
  if (archive.size() < kEndRecordSize) {
    setError(error, zipError("not a zip archive"));
    return std::nullopt;
  }
  // The end record is the last one in the tail window, as unzip finds it,
  // and its comment reaches exactly to the end of the file.
  const size_t lowest =
      archive.size() > kEndRecordSize + kMaxCommentSize ? archive.size() - kEndRecordSize - kMaxCommentSize : 0;
  size_t end = archive.size() - kEndRecordSize;
  bool found = false;
  // The decrement follows the comparison, so the loop visits end first and lowest last, and stops
  // correctly even when lowest is 0.
  for (size_t at = end + 1; at-- > lowest;) {
    if (u32(archive, at) == kEndOfCentralDirectory) {
      end = at;
      found = true;
      break;
    }
  }
  // In a file of 1000 bytes with a 10-byte comment, the record must be at 968: 968 + 22 + 10 =
  // 1000.
  if (!found || end + kEndRecordSize + u16(archive, end + 20) != archive.size()) {
    setError(error, zipError("not a zip archive (no end of central directory)"));
    return std::nullopt;
  }
  uint16_t disk = u16(archive, end + 4), cdDisk = u16(archive, end + 6);
  uint16_t onDisk = u16(archive, end + 8), total = u16(archive, end + 10);
  uint32_t cdSize = u32(archive, end + 12), cdOffset = u32(archive, end + 16);
  // The all-ones values are the marks by which a zip64 archive says that the real number is in its
  // zip64 record.
  if (disk != 0 || cdDisk != 0 || onDisk != total || total == 0xffff || cdSize == 0xffffffff ||
      cdOffset == 0xffffffff) {
    setError(error, zipError("multi-disk and zip64 archives are not supported"));
    return std::nullopt;
  }
  // Added in 64 bits, since the sum of two 32-bit fields could wrap and seem to be in range.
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
    // `at` never passes cdEnd: this test covers the fixed part of a header and the one after it
    // covers name, extra field and comment, so the subtraction cannot wrap.
    if (cdEnd - at < kCentralHeaderSize || u32(archive, at) != kCentralDirectoryHeader) {
      setError(error, zipError("bad central directory entry"));
      return std::nullopt;
    }
    ZipEntry entry;
    uint16_t madeBy = u16(archive, at + 4);
    entry.flags = u16(archive, at + 8);
    entry.method = u16(archive, at + 10);
    entry.crc32 = u32(archive, at + 16);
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
    if (!scanExtraFields(archive, nameAt + nameLength, extraLength, &entry, error)) return std::nullopt;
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
    // A mode of 0 means that none was recorded; such an entry is not a link, and only a trailing
    // slash makes it a folder.
    entry.isSymlink = entry.unixMode && S_ISLNK(entry.unixMode);
    entry.isDirectory = (!entry.name.empty() && entry.name.back() == '/') ||
                        (entry.unixMode && S_ISDIR(entry.unixMode));
    entries.push_back(entry);
    at = nameAt + nameLength + extraLength + commentLength;
  }
  // The count in the end record and the length of the directory must agree: three headers with a
  // count of 2 leave bytes over and are refused.
  if (at != cdEnd) {
    setError(error, zipError("the central directory holds more than its entries"));
    return std::nullopt;
  }
  // Must come before the links are read, because it sets the data offsets they are read from.
  if (!checkLayout(archive, cdOffset, end, lowest, &entries, error)) return std::nullopt;
  for (ZipEntry& entry : entries) {
    // The data of an encrypted link cannot be read here, so its target stays empty;
    // checkBundleEntries refuses encrypted entries before it looks at targets.
    if (entry.isSymlink && !(entry.flags & kFlagsEncrypted) && !readLinkTarget(archive, &entry, error)) {
      return std::nullopt;
    }
  }
  return entries;
}

bool ZipArchive::checkBundleEntries(const std::vector<ZipEntry>& entries, const std::string& bundleName,
                                    Error* error) {
  // The slash belongs to the prefix: for a bundle "A.app", the entries "A.app" and "A.app2/x" both
  // lie outside.
  const std::string prefix = bundleName + "/";
  std::set<std::string> seen;
  BundleManifestContents tree;
  // The root is put in beforehand, as an archive need not have an entry for the bundle folder
  // itself; if it has one, that entry replaces this node.
  tree.entries["."] = BundleEntry{'d', 0755, 0, "", "", "."};
  for (const ZipEntry& entry : entries) {
    auto refuse = [&](const std::string& why) {
      setError(error, zipError("the archive entry \"" + entry.name + "\" " + why));
      return false;
    };
    if (entry.name.compare(0, prefix.size(), prefix) != 0) return refuse("lies outside " + prefix);
    if (entry.flags & kFlagsEncrypted) return refuse("is encrypted");
    if (entry.hasUnicodePathField) return refuse("carries a second (Unicode) name");
    std::string path = entry.name.substr(prefix.size());
    if (!path.empty() && path.back() == '/') {
      if (!entry.isDirectory) return refuse("names a folder but is not one");
      // Without its slash, the folder "b/" gets the same path as a file "b", so the two count as
      // duplicates below.
      path.pop_back();
    }
    if (path.empty()) path = ".";
    if (entry.name.find('\\') != std::string::npos) return refuse("holds a backslash");
    bool badComponent = false;
    if (path != ".") {
      size_t start = 0;
      // The <= lets a path that ends in a slash yield a last, empty component: "a/" gives "a" and
      // "", and is refused.
      while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(start, slash - start);
        badComponent = badComponent || c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos;
        start = slash + 1;
      }
    }
    if (badComponent) return refuse("has an empty, \".\" or \"..\" component");
    // A path with n slashes has n + 1 components, so "a/b/c" has 2 slashes and is 3 levels deep;
    // exactly kMaxTreeDepth levels are still allowed.
    if (std::count(path.begin(), path.end(), '/') >= FileTree::kMaxTreeDepth) {
      return refuse("lies more than " + std::to_string(FileTree::kMaxTreeDepth) + " levels deep");
    }
    // This also refuses a link whose name ends in a slash: it counts as a folder too, and
    // readLinkTarget lets no empty target through, so its size is not 0.
    if (entry.isDirectory && entry.uncompressedSize != 0) return refuse("is a folder with data");
    if (!seen.insert(path).second) return refuse("appears twice");
    if (entry.unixMode) {
      mode_t type = entry.unixMode & S_IFMT;
      // A mode without type bits is accepted; the entry then counts as a folder or a file by its
      // name alone.
      if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return refuse("is of an unsupported type");
      if (entry.unixMode & (S_ISUID | S_ISGID)) return refuse("has a set-user-ID or set-group-ID bit");
    }
    if (path == "." && (!entry.isDirectory || entry.isSymlink)) return refuse("is not a folder");
    BundleEntry node;
    node.path = path;
    node.type = entry.isSymlink ? 'l' : entry.isDirectory ? 'd' : 'f';
    node.target = entry.linkTarget;
    tree.entries[path] = node;
  }
  // Runs once all entries are in the tree, since a link may come before the entry it points to.
  if (!BundleManifest::linksStayInside(tree, error)) {
    if (error) *error = zipError(error->description());
    return false;
  }
  return true;
}

// Adds up the declared sizes first, so an archive that admits to being too large is refused before
// anything is inflated. The second pass then holds each declared size and CRC against the data.
bool ZipArchive::checkUnpackedSize(const Data& archive, const std::vector<ZipEntry>& entries, uint64_t maxTotal,
                                   uint64_t* total, Error* error) {
  uint64_t sum = 0;
  for (const ZipEntry& entry : entries) {
    // sum never exceeds maxTotal, so the subtraction cannot wrap, whereas adding first could
    // overflow. With a limit of 100 and 70 already counted, an entry of 40 is refused because only
    // 30 are left.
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
    const uint64_t dataAt = entry.dataOffset;
    if (dataAt > archive.size() || archive.size() - dataAt < entry.compressedSize) {
      return refuse("has data beyond the end of the archive");
    }
    const uint8_t* data = archive.data() + dataAt;
    if (entry.method == kMethodStored) {
      if (entry.compressedSize != entry.uncompressedSize) return refuse("does not hold its declared size");
      uLong crc = crc32(0, nullptr, 0);
      for (uint64_t done = 0; done < entry.compressedSize;) {
        // zlib takes lengths as uInt, so large data is handed over in pieces of at most 1 GiB.
        uInt chunk = static_cast<uInt>(std::min<uint64_t>(entry.compressedSize - done, 1u << 30));
        crc = crc32(crc, data + done, chunk);
        done += chunk;
      }
      if (crc != entry.crc32) return refuse("does not match its CRC");
      continue;
    }
    if (entry.method != kMethodDeflated) return refuse("uses an unsupported compression method");
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return refuse("cannot be inflated");
    uint64_t inLeft = entry.compressedSize, produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    int rc = Z_OK;
    for (;;) {
      // New input is given only when zlib has used up the last piece; compressedSize - inLeft is
      // the amount already handed over.
      if (z.avail_in == 0 && inLeft > 0) {
        uInt chunk = static_cast<uInt>(std::min<uint64_t>(inLeft, 1u << 30));
        z.next_in = const_cast<Bytef*>(data + (entry.compressedSize - inLeft));
        z.avail_in = chunk;
        inLeft -= chunk;
      }
      // The same buffer is overwritten in each round: only the byte count and the running CRC are
      // needed, not the content.
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      rc = inflate(&z, Z_NO_FLUSH);
      produced += scratch.size() - z.avail_out;
      crc = crc32(crc, scratch.data(), static_cast<uInt>(scratch.size() - z.avail_out));
      // Stopping as soon as the output passes the declared size means that a small entry that
      // would expand enormously costs at most one scratch buffer more than it declared.
      if (produced > entry.uncompressedSize || rc == Z_STREAM_END) break;
      // Input left means progress is still possible; none left and no end
      // of stream is a cut-off entry.
      if (rc == Z_OK || (rc == Z_BUF_ERROR && (z.avail_in > 0 || inLeft > 0))) continue;
      break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != entry.uncompressedSize) return refuse("does not inflate to its declared size");
    if (crc != entry.crc32) return refuse("does not match its CRC");
  }
  // Written only on success. Link entries count with the length of their target, as they do in
  // checkUnpackedTree, so the two totals can be compared.
  if (total) *total = sum;
  return true;
}

bool ZipArchive::checkUnpackedTree(const std::string& bundlePath, std::optional<uint64_t> declaredTotal,
                                   Error* error) {
  struct stat st {};
  // lstat does not follow links, so a link in the place of the bundle folder is refused even if it
  // points to a folder.
  if (lstat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    setError(error, zipError("the unpacked " + bundlePath + " is not a folder"));
    return false;
  }
  BundleManifest::ScanOptions sizesOnly;
  // Only names, types, sizes and link targets are needed here, so the files are not hashed.
  // Signature files are included because the archive's declared total counts them as well.
  sizesOnly.hashFiles = false;
  sizesOnly.withSignatureFiles = true;
  std::optional<std::vector<BundleEntry>> scanned = BundleManifest::scan(bundlePath, sizesOnly, error);
  if (!scanned) return false;
  BundleManifestContents tree;
  uint64_t total = 0;
  for (const BundleEntry& entry : *scanned) {
    tree.entries[entry.path] = entry;
    // A file of 300 bytes and a link to "abc" give 303, just as the archive declares them.
    total += entry.type == 'f' ? entry.size : entry.target.size();
  }
  // Without a declared total the sizes are not compared, but the links are still checked.
  if (declaredTotal && total != *declaredTotal) {
    setError(error, zipError("the unpacked " + bundlePath + " holds " + std::to_string(total) +
                             " bytes, the archive declares " + std::to_string(*declaredTotal)));
    return false;
  }
  // The link rule is applied again to what is really on disk, not to what the archive's entries
  // announced.
  if (!BundleManifest::linksStayInside(tree, error)) {
    if (error) *error = zipError(error->description());
    return false;
  }
  return true;
}

#pragma once
// What an update archive holds, read from its central directory before
// anything is unpacked, and the rule an application bundle's archive must
// meet.
//
// The archive must read one way only, so that unzip cannot see other
// entries than the check (readEntries):
// - exactly one end record: the last end-record signature of the tail
//   window, its comment reaching exactly to the end of the file, and no
//   other end-record or zip64 signature there outside an entry's data; no
//   multi-disk or zip64 archive;
// - one central directory, directly before the end record, holding its
//   entries and nothing else;
// - every byte before the directory inside one listed entry: its local
//   header, name, extra fields, data and, when its flags say so, data
//   descriptor, the entries one after the other from the first byte, no
//   gap and no overlap;
// - each local header equal to its central entry (name, method, flags, and
//   CRC and sizes unless a data descriptor holding the same follows);
// - no encryption flag of any kind.
// The bundle rule (checkBundleEntries):
// - every entry lies inside one top-level folder (the bundle, "Kiv.app/");
// - no absolute name, no empty, "." or ".." component, no backslash (which
//   unzip may take for a separator), no name given twice, and no path more
//   than FileTree::kMaxTreeDepth levels deep;
// - only folders (without data), regular files and symbolic links, none
//   with a set-id bit;
// - no Info-ZIP Unicode path field (unzip would use that name instead of
//   the one checked);
// - no link that leads out of the bundle, directly or through other links
//   of the archive (an entry of any made-by host whose attributes carry a
//   Unix link type counts as a link).
// checkUnpackedSize bounds what unzip would write: the sum of the declared
// sizes, each entry stored (same sizes) or deflated, its data holding
// exactly its declared size and CRC.
//
// Errors: "ZipArchiveErrorDomain" -1 naming the archive's first problem.
// Stateless; any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commandline/lib/BundleManifest.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

struct ZipEntry {
  std::string name;       // as stored, folders with their trailing "/"
  bool isDirectory = false;
  bool isSymlink = false;
  mode_t unixMode = 0;    // 0 when the archive was not made on Unix
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc32 = 0;
  uint64_t localHeaderOffset = 0;
  uint64_t dataOffset = 0;  // where its (compressed) data begin
  bool hasUnicodePathField = false;
  std::string linkTarget;  // for links: the entry's data
};

class ZipArchive {
 public:
  ZipArchive() = delete;

  static const char* errorDomain() { return "ZipArchiveErrorDomain"; }
  // The longest link target read from an archive.
  static constexpr uint64_t kMaxLinkTarget = BundleManifest::kMaxLinkTarget;

  // The entries of the central directory, with the targets of links read
  // from their (stored or deflated) data.
  static std::optional<std::vector<ZipEntry>> readEntries(const Data& archive, Error* error);

  // True when the entries meet the rule above for a bundle named
  // `bundleName` ("Kiv.app").
  static bool checkBundleEntries(const std::vector<ZipEntry>& entries, const std::string& bundleName,
                                 Error* error);

  // True when no symbolic link in the unpacked tree at `bundlePath` (a
  // folder, not itself a link; walked without following links and without
  // reading file data) leads out of it, absolutely or through "..",
  // directly or through other links, and, with `declaredTotal`, when its
  // files and link targets hold exactly that many bytes together.
  static bool checkUnpackedTree(const std::string& bundlePath, std::optional<uint64_t> declaredTotal, Error* error);
  static bool checkUnpackedLinks(const std::string& bundlePath, Error* error) {
    return checkUnpackedTree(bundlePath, std::nullopt, error);
  }

  // True when the entries together declare at most `maxTotal` bytes and
  // the data of each lies in `archive` and inflates (or is stored) to
  // exactly its declared size and CRC; `total` gets the sum.
  static bool checkUnpackedSize(const Data& archive, const std::vector<ZipEntry>& entries, uint64_t maxTotal,
                                uint64_t* total, Error* error);
};

#pragma once
// What an update archive holds, read from its central directory before
// anything is unpacked, and the rule an application bundle's archive must
// meet:
// - every entry lies inside one top-level folder (the bundle, "Kiv.app/");
// - no absolute name, no empty, "." or ".." component, no backslash (which
//   unzip may take for a separator) and no name given twice;
// - only folders, regular files and symbolic links, none with a set-id bit;
// - no encrypted entry, no Info-ZIP Unicode path field (unzip would use
//   that name instead of the one checked), no multi-disk or zip64 archive;
// - no link that leads out of the bundle, directly or through other links
//   of the archive (an entry of any made-by host whose attributes carry a
//   Unix link type counts as a link);
// - no bytes between the central directory and its end record (unzip
//   would take them for leading data and read another directory).
// checkUnpackedSize bounds what unzip would write: the sum of the declared
// sizes, each entry's data inflating to exactly its declared size.
//
// Errors: "ZipArchiveErrorDomain" -1 naming the archive's first problem.
// Stateless; any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  uint64_t localHeaderOffset = 0;
  bool hasUnicodePathField = false;
  std::string linkTarget;  // for links: the entry's data
};

class ZipArchive {
 public:
  ZipArchive() = delete;

  static const char* errorDomain() { return "ZipArchiveErrorDomain"; }

  // The entries of the central directory, with the targets of links read
  // from their (stored or deflated) data.
  static std::optional<std::vector<ZipEntry>> readEntries(const Data& archive, Error* error);

  // True when the entries meet the rule above for a bundle named
  // `bundleName` ("Kiv.app").
  static bool checkBundleEntries(const std::vector<ZipEntry>& entries, const std::string& bundleName,
                                 Error* error);

  // True when the entries together declare at most `maxTotal` bytes and
  // the data of each lies in `archive` and inflates (or is stored) to
  // exactly its declared size; `total` gets the sum.
  // True when no symbolic link in the unpacked tree at `bundlePath` (a
  // folder, not itself a link; walked without following links) leads out
  // of it, absolutely or through "..", directly or through other links.
  static bool checkUnpackedLinks(const std::string& bundlePath, Error* error);

  static bool checkUnpackedSize(const Data& archive, const std::vector<ZipEntry>& entries, uint64_t maxTotal,
                                uint64_t* total, Error* error);
};

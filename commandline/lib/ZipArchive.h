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
//   of the archive.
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
};

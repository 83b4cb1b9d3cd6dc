#pragma once
// The signed manifest of an application bundle: the Linux stand-in for a
// code signature. It lists every entry of the bundle (the bundle folder
// itself as "."), sorted by path, with its type and mode, and for a regular
// file its size and SHA-256, for a symbolic link its target. It lies in
// "Contents/_CodeSignature/KivManifest"; "KivManifest.sig" beside it holds
// the signature of its bytes. Those two files are the only entries the
// manifest does not list.
//
// Text form (UTF-8, one line per entry, each ending in a line feed):
//
//   KivBundleManifest 1
//   identifier <bundle identifier>
//   d <mode> <path>
//   f <mode> <size> <sha256 hex> <path>
//   l <target> <path>
//
// Modes are four octal digits. Paths are relative to the bundle with "/"
// between components; paths, targets and the identifier are written with
// every byte up to 0x20, 0x7f and "%" as "%XX", so fields never hold a
// blank or a line break.
//
// Paths are at most FileTree::kMaxTreeDepth components deep.
//
// Stateless; any thread.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"

struct BundleEntry {
  char type = 0;  // 'd' folder, 'f' regular file, 'l' symbolic link
  mode_t mode = 0;  // permission bits (07777); none for a link
  uint64_t size = 0;
  std::string sha256;  // lowercase hex
  std::string target;  // link target
  std::string path;
  bool operator==(const BundleEntry&) const = default;
};

struct BundleManifestContents {
  std::string identifier;
  std::map<std::string, BundleEntry> entries;  // by path
};

class BundleManifest {
 public:
  BundleManifest() = delete;

  static constexpr const char* kHeader = "KivBundleManifest 1";
  static constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
  static constexpr const char* kManifestName = "KivManifest";
  static constexpr const char* kSignatureName = "KivManifest.sig";
  // Largest manifest accepted (bytes).
  static constexpr uint64_t kMaxManifestSize = 64 * 1024 * 1024;
  // The longest link target (PATH_MAX) and the most links a bundle may
  // hold.
  static constexpr uint64_t kMaxLinkTarget = 4096;
  static constexpr size_t kMaxLinks = 65536;

  // What scan reads of each regular file: with `hashFiles` false only its
  // size. With `expected`, a file is read only when `expected` lists it as
  // a regular file of that very size; any other fails the scan unread, and
  // no file is read beyond that size.
  struct ScanOptions {
    bool hashFiles = true;
    const BundleManifestContents* expected = nullptr;
    // The manifest and its signature are listed too.
    bool withSignatureFiles = false;
  };

  static const char* errorDomain() { return "CodeSignatureErrorDomain"; }

  // Every entry of the bundle at `bundlePath` (itself not a symbolic link),
  // read through descriptors opened without following links, sorted by path,
  // with the SHA-256 of every file. Anything but folders, regular files and
  // links fails, and so does an entry more than FileTree::kMaxTreeDepth
  // levels deep or a link target longer than kMaxLinkTarget.
  static std::optional<std::vector<BundleEntry>> scan(const std::string& bundlePath, Error* error);
  static std::optional<std::vector<BundleEntry>> scan(const std::string& bundlePath, const ScanOptions& options,
                                                      Error* error);

  static std::string serialize(const std::string& identifier, const std::vector<BundleEntry>& entries);
  // Strict: the header, the identifier line, entries in strictly rising
  // path order whose parents are listed folders, and valid fields.
  static std::optional<BundleManifestContents> parse(const std::string& text, Error* error);

  // True when no link of `contents`, followed through the other links it
  // lists, leads out of the bundle (an absolute target always does). Fails
  // as well for more than kMaxLinks links, a target longer than
  // kMaxLinkTarget, and a link that leads through a loop or more than 40
  // links (the kernel's limit). Linear in the entries and the targets'
  // length.
  static bool linksStayInside(const BundleManifestContents& contents, Error* error);

  static std::string escape(const std::string& text);
  static std::optional<std::string> unescape(const std::string& text);
};

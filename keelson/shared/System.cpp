/*
 * Reads the VERSION_ID of an os-release file and picks the major or minor number out of it.
 * Lookups go through versionFrom, which reports whether the file could be read separately from
 * whether it held a version; the default lookup uses that to choose between trying the next path
 * and stopping. The number methods parse whatever string the lookup gives and turn a failure into
 * -1.
 */
#include "keelson/shared/System.h"

#include <cctype>
#include <limits>

#include "keelson/platform/OSRelease.h"

namespace {

constexpr const char* kVersionKey = "VERSION_ID";

// Reads a run of digits at `pos`; false when there is none or it overflows.
bool readNumber(const std::string& s, size_t& pos, int& value) {
  size_t start = pos;
  long long v = 0;
  while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    // Checked after each digit, so v stays far below the long long limit. On overflow `value` is
    // left untouched.
    if (v > std::numeric_limits<int>::max()) return false;
    ++pos;
  }
  value = static_cast<int>(v);
  return pos > start;
}

// index 0: "^(\d+)\.\d+"; index 1: "^\d+\.(\d+)".
int versionPart(const std::optional<std::string>& version, int index) {
  if (!version) return -1;
  size_t pos = 0;
  int major = 0, minor = 0;
  if (!readNumber(*version, pos, major)) return -1;
  // The dot and a second number are required even for the major part: "22.04" gives 22 and 4,
  // while a bare "12" gives -1 for both. Text after the second number is ignored.
  if (pos >= version->size() || (*version)[pos] != '.') return -1;
  ++pos;
  if (!readNumber(*version, pos, minor)) return -1;
  return index == 0 ? major : minor;
}

std::optional<std::string> versionFrom(const std::string& path, bool& readable, Error* error) {
  std::optional<std::map<std::string, std::string>> values = OSRelease::read(path);
  readable = values.has_value();
  if (!values) {
    setError(error, Error::make(System::kErrorDomain, -1, "failed to parse %@", path));
    return std::nullopt;
  }
  auto it = values->find(kVersionKey);
  if (it == values->end()) {
    setError(error,
             Error::make(System::kErrorDomain, -1, "ProductVersion not found in %@", path));
    return std::nullopt;
  }
  return it->second;
}

}  // namespace

std::optional<std::string> System::productVersion(const std::string& path, Error* error) {
  bool readable = false;
  return versionFrom(path, readable, error);
}

std::optional<std::string> System::productVersion(Error* error) {
  std::vector<std::string> paths = OSRelease::defaultPaths();
  for (size_t i = 0; i < paths.size(); ++i) {
    bool readable = false;
    Error e;
    std::optional<std::string> version = versionFrom(paths[i], readable, &e);
    if (version) return version;
    // A file that was read but has no version ends the search, so later paths are not consulted.
    // An unreadable file is passed over silently unless it is the last one, whose error is then
    // reported.
    if (readable || i + 1 == paths.size()) {
      setError(error, e);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int System::productMajorVersion(Error* error) { return versionPart(productVersion(error), 0); }
int System::productMinorVersion(Error* error) { return versionPart(productVersion(error), 1); }
int System::productMajorVersion(const std::string& path, Error* error) {
  return versionPart(productVersion(path, error), 0);
}
int System::productMinorVersion(const std::string& path, Error* error) {
  return versionPart(productVersion(path, error), 1);
}

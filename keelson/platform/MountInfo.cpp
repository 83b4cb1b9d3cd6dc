/*
 * Turns the text of a mount table into MountEntry records and looks up option values and device
 * labels. The read call loads the whole text and hands it to parse, which splits each line at
 * white space and only then decodes the octal escapes, so an escaped space cannot split a field.
 * The two lookups work on plain strings and need no table, but labelForSource queries the file
 * system on each call.
 */
#include "keelson/platform/MountInfo.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

// Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space. The first digit stops
// at 3 so that the result fits a byte; any other backslash is kept.
std::string unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

}  // namespace

std::optional<std::vector<MountEntry>> MountInfo::read(const std::string& path, int* errnoOut) {
  std::ifstream in(path);
  if (!in) {
    // A zero errno is replaced, so a failure never reports 0.
    if (errnoOut) *errnoOut = errno ? errno : ENOENT;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (errnoOut) *errnoOut = EIO;
    return std::nullopt;
  }
  return parse(text.str());
}

std::vector<MountEntry> MountInfo::parse(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string> f = splitFields(line);
    // Optional fields start at index 6 and vary in number: with one of them the dash is at 7, the
    // type at 8 and the source at 9. A line without a source after the dash is skipped; missing
    // super options give an empty string.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    e.device = f[2];
    e.mountPoint = unescape(f[4]);
    e.mountOptions = f[5];
    e.fsType = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    e.superOptions = dash + 3 < f.size() ? f[dash + 3] : std::string();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> MountInfo::option(const std::string& options, const std::string& key) {
  std::istringstream in(options);
  std::string item;
  while (std::getline(in, item, ',')) {
    // The '=' must follow the key directly: "user" does not match "user_id=1000", while "user_id"
    // gives "1000".
    if (item.size() > key.size() && item.compare(0, key.size(), key) == 0 &&
        item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> MountInfo::labelForSource(const std::string& source,
                                                     const std::string& byLabelFolder) {
  if (source.rfind("/dev/", 0) != 0) return std::nullopt;
  char device[PATH_MAX];
  // Both sides are resolved to real paths, so a source that is itself a link still matches.
  if (!realpath(source.c_str(), device)) return std::nullopt;
  DIR* dir = opendir(byLabelFolder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> label;
  while (struct dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    std::string link = byLabelFolder + "/" + name;
    if (!realpath(link.c_str(), target) || std::string(target) != device) continue;
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
          isxdigit(static_cast<unsigned char>(name[i + 2])) &&
          isxdigit(static_cast<unsigned char>(name[i + 3]))) {
        // Turns "My\x20Disk" into "My Disk"; stoi would throw without the digit checks above.
        decoded.push_back(static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        decoded.push_back(name[i]);
      }
    }
    label = decoded;
    break;
  }
  closedir(dir);
  return label;
}

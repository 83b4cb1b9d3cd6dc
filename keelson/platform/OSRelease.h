#pragma once
// The operating system's identification file (os-release(5): "/etc/os-release",
// else "/usr/lib/os-release"): lines of KEY=value, values optionally quoted
// with the shell's quotes and backslash escapes; "#" lines are comments.
// Thread-safe; no state.
#include <map>
#include <optional>
#include <string>
#include <vector>

class OSRelease {
 public:
  OSRelease() = delete;

  // The files tried in order.
  static std::vector<std::string> defaultPaths();
  // The keys and values of the file, or nothing when it cannot be read.
  static std::optional<std::map<std::string, std::string>> read(const std::string& path);
  static std::map<std::string, std::string> parse(const std::string& text);
};

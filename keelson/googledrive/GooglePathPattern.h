#pragma once
// A regular expression in ICU syntax over a remote path, for the adapters'
// objects fan-out: whether a path matches as a whole, and its capture
// groups. Made once (the adapters keep theirs in function statics) and
// then only read, so several threads may use one at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GooglePathPattern {
 public:
  explicit GooglePathPattern(const std::string& pattern);
  ~GooglePathPattern();
  GooglePathPattern(const GooglePathPattern&) = delete;
  GooglePathPattern& operator=(const GooglePathPattern&) = delete;

  bool matches(const std::string& path) const { return captures(path).has_value(); }
  // The capture groups 1..n of a match (the pattern is anchored by its own
  // ^ and $), or nothing.
  std::optional<std::vector<std::string>> captures(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

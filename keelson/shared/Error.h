#pragma once
// An error value: a domain, a signed 64-bit code and ordered extra entries.
// The human-readable description is itself an extra entry, under the key
// "NSLocalizedDescription". Every fallible operation of the system returns
// false or nothing and fills an `Error*` out-parameter that may be null; use
// setError() to fill it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "keelson/shared/StringFormat.h"
#include "keelson/shared/URL.h"

class Error;

// The value of one extra entry: text, integer, floating number, URL or a
// nested error.
using ErrorValue = std::variant<std::string, int64_t, double, URL, std::shared_ptr<const Error>>;

struct ErrorEntry {
  std::string key;
  ErrorValue value;
  bool operator==(const ErrorEntry&) const;
};

class Error {
 public:
  static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr const char* kMissingDescription = "(missing description)";

  // The empty error: empty domain, code 0, no entries. isEmpty() tells it apart.
  Error() = default;
  // An error whose entries hold only the description; an absent description
  // is stored as "(missing description)".
  Error(std::string domain, int64_t code, std::optional<std::string> description);
  // An error with exactly these entries (as read back from an error record).
  Error(std::string domain, int64_t code, std::vector<ErrorEntry> entries);

  // Error(domain, code, stringWithFormat(format, args...)).
  template <typename... Args>
  static Error make(std::string domain, int64_t code, const char* format, const Args&... args) {
    return Error(std::move(domain), code, stringWithFormat(format, args...));
  }

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  bool isEmpty() const { return domain_.empty() && code_ == 0 && entries_.empty(); }

  // The "NSLocalizedDescription" entry when it is a string; otherwise a
  // generic text naming the domain and code.
  std::string description() const;
  // Domain, code, description and every entry, for debug lines.
  std::string fullDescription() const;

  const std::vector<ErrorEntry>& entries() const { return entries_; }
  const ErrorValue* entry(const std::string& key) const;
  // The entry as a string / integer, when it exists and has that kind.
  std::optional<std::string> stringEntry(const std::string& key) const;
  std::optional<int64_t> integerEntry(const std::string& key) const;
  // Sets an entry; an existing key keeps its position and gets the new value.
  void setEntry(const std::string& key, ErrorValue value);

  bool operator==(const Error& other) const;

 private:
  std::string domain_;
  int64_t code_ = 0;
  std::vector<ErrorEntry> entries_;
};

// Fills an out-parameter when the caller gave one.
inline void setError(Error* out, Error e) {
  if (out) *out = std::move(e);
}

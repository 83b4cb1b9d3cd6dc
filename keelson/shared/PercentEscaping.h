#pragma once
// Percent-escaping of UTF-8 text for the addresses and bodies of the
// service clients: every byte outside a kept set becomes "%" and two
// uppercase hexadecimal digits. ASCII letters and digits are always kept;
// each function names the other characters it keeps.
//
// Stateless; any thread.
#include <string>
#include <string_view>

class PercentEscaping {
 public:
  PercentEscaping() = delete;

  // Keeps letters, digits and the characters of `keep` (ASCII only).
  static std::string escape(std::string_view text, std::string_view keep);

  // Keeps - _ . ~ (a path segment or a query value; "/" is escaped).
  static std::string escapeUnreserved(std::string_view text) { return escape(text, "-_.~"); }
  // Keeps - _ . ~ / (a path whose "/" separate segments; ":" is escaped).
  static std::string escapePath(std::string_view text) { return escape(text, "-_.~/"); }
};

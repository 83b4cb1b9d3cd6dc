/*
 * Loads a file of KEY=value lines and parses it into a map, one line at a time; when a key occurs
 * twice, the later line wins.
 */
#include "keelson/platform/OSRelease.h"

#include <fstream>
#include <sstream>

std::vector<std::string> OSRelease::defaultPaths() {
  return {"/etc/os-release", "/usr/lib/os-release"};
}

std::optional<std::map<std::string, std::string>> OSRelease::read(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse(text.str());
}

std::map<std::string, std::string> OSRelease::parse(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(start, eq - start);
    std::string raw = line.substr(eq + 1);
    // Trimmed before the quotes are read, so blanks inside the closing quote survive.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.pop_back();
    }
    std::string value;
    char quote = 0;
    // Quotes may open and close anywhere in the value, and the marks are dropped: "A \"B\"" gives
    // A "B". Between single quotes a backslash is plain text, and a quote left open ends with the
    // line.
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value.push_back(raw[++i]);
      } else {
        value.push_back(c);
      }
    }
    values[key] = value;
  }
  return values;
}

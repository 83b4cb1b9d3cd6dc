#include "keelson/platform/LogLineText.h"

#include <algorithm>

namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string logLineText(std::string_view text) {
  auto first = std::find_if(text.begin(), text.end(), [](char c) { return needsEscape(static_cast<unsigned char>(c)); });
  if (first == text.end()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.begin(), first);
  out.reserve(text.size() + 16);
  for (auto it = first; it != text.end(); ++it) {
    const unsigned char c = static_cast<unsigned char>(*it);
    if (!needsEscape(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

#include "keelson/shared/TextExcerpt.h"

#include <cstdint>

namespace {

constexpr std::string_view kCutMarker = "\xE2\x80\xA6";  // "…"

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string textExcerpt(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes > kCutMarker.size() ? maxBytes - kCutMarker.size() : 0;
  // A cut inside a multi-byte character moves back to its first byte; a
  // run of stray continuation bytes is cut like any other byte once the
  // longest UTF-8 sequence (4 bytes) has been passed.
  for (size_t back = 0; cut > 0 && back < 4 && isContinuationByte(text[cut]); ++back) --cut;
  std::string out(text.substr(0, cut));
  out += kCutMarker;
  return out;
}

std::string callerTextExcerpt(std::string_view text) {
  if (text.size() <= kMaxCallerTextExcerptBytes) return std::string(text);
  return textExcerpt(text, kMaxCallerTextExcerptBytes) + " (" + std::to_string(text.size()) + " bytes)";
}

std::string argumentsExcerpt(const std::vector<std::string>& arguments) {
  uint64_t total = 0;
  for (const std::string& argument : arguments) total += argument.size();
  std::string out = std::to_string(arguments.size()) + (arguments.size() == 1 ? " argument, " : " arguments, ") +
                    std::to_string(total) + " bytes: (";
  for (size_t i = 0; i < arguments.size() && i < kMaxArgumentsShown; ++i) {
    if (i) out += ", ";
    out += callerTextExcerpt(arguments[i]);
  }
  if (arguments.size() > kMaxArgumentsShown) out += ", " + std::string(kCutMarker);
  return out + ")";
}

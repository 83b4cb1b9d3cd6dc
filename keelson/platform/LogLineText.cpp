#include "keelson/platform/LogLineText.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the sequence to escape at `at` (a C0 control or DEL: 1; a
// C1 control in UTF-8: 2; U+2028 or U+2029: 3), 0 when there is none. The
// lead bytes 0xC2 and 0xE2 never continue a sequence, so these patterns are
// those characters wherever they stand, also among bytes that are not UTF-8.
size_t escapeLength(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && at + 1 < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  if (c == 0xe2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(text[at + 2]);
    if (last == 0xa8 || last == 0xa9) return 3;
  }
  return 0;
}

void appendEscaped(std::string_view sequence, std::string* out) {
  const unsigned char c = static_cast<unsigned char>(sequence[0]);
  out->push_back('\\');
  if (sequence.size() == 1) {
    switch (c) {
      case '\n': out->push_back('n'); return;
      case '\r': out->push_back('r'); return;
      case '\t': out->push_back('t'); return;
      default:
        out->push_back('x');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0x0f]);
        return;
    }
  }
  // The code point of the two- or three-byte sequence.
  unsigned cp = 0;
  if (sequence.size() == 2) {
    cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(sequence[1]) & 0x3fu);
  } else {
    cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(sequence[1]) & 0x3fu) << 6) |
         (static_cast<unsigned char>(sequence[2]) & 0x3fu);
  }
  out->push_back('u');
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0x0f]);
}

}  // namespace

std::string logLineText(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && escapeLength(text, first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 16);
  for (size_t i = first; i < text.size();) {
    const size_t length = escapeLength(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    appendEscaped(text.substr(i, length), &out);
    i += length;
  }
  return out;
}

/*
 * Copies kept bytes and writes the others as hex, one byte at a time.
 */
#include "keelson/shared/PercentEscaping.h"

std::string PercentEscaping::escape(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Bytes from 0x80 up are escaped even if `keep` holds them: "é" becomes "%C3%A9".
    if (alphanumeric || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

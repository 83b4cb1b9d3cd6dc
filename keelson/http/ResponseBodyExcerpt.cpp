#include "keelson/http/ResponseBodyExcerpt.h"

std::string responseTextExcerpt(const std::string& text) {
  std::string out;
  const size_t limit = kMaxLoggedBodyBytes;
  size_t kept = 0;
  for (; kept < text.size() && out.size() < limit; ++kept) {
    const char c = text[kept];
    if (c != '\n' && c != '\r') out += c;
  }
  // Count what is left without its line feeds: is there more to show?
  bool more = false;
  for (size_t i = kept; i < text.size() && !more; ++i) more = text[i] != '\n' && text[i] != '\r';
  if (!more) return out;
  // No partial character at the cut.
  size_t end = out.size();
  while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) --end;
  if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) --end;
  out.resize(end);
  return out + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string responseBodyExcerpt(const Data& body) {
  return responseTextExcerpt(std::string(body.begin(), body.end()));
}

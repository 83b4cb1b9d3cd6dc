/*
 * Splits URL text by cutting pieces off in a fixed order: scheme, fragment, query, then authority
 * and path. Pieces are stored as written, except the user name and password, which are decoded
 * while parsing; the path is decoded at each call of path(). File URLs are built by encoding the
 * path and running the result through the same parser.
 */
#include "keelson/shared/URL.h"

#include <cctype>

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string URL::percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: "%41" becomes "A", while "%4" at the end or "%zz" is copied
    // through unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]);
      int l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string URL::percentEncodePath(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '%', '?' and '#' are not in this set, so a path holding them is not cut or decoded
    // differently when parsed again: "a?b%" becomes "a%3Fb%25". Bytes of multi-byte characters are
    // encoded one by one.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' ||
        c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<URL> URL::create(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  URL u;
  u.text_ = text;
  u.scheme_ = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);

  // The fragment goes first because a '?' after '#' belongs to it: "x:p#f?g" has the fragment
  // "f?g" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.fragment_ = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.query_ = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    u.path_ = slash == std::string::npos ? "" : rest.substr(slash);
    // The last '@' ends the user part, so "a@b@h" gives the user "a@b" and the host "h".
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t pc = userinfo.find(':');
      if (pc != std::string::npos) {
        // Split before decoding, so a "%3A" in the user name stays part of the name instead of
        // starting the password.
        u.user_ = percentDecode(userinfo.substr(0, pc));
        u.password_ = percentDecode(userinfo.substr(pc + 1));
      } else {
        u.user_ = percentDecode(userinfo);
      }
    }
    std::string portText;
    // An IPv6 literal holds colons itself, so its port is looked for only after the bracket:
    // "[::1]:80" gives host "::1" and port 80.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string::npos) return std::nullopt;
      u.host_ = authority.substr(1, close - 1);
      std::string after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      size_t pc = authority.rfind(':');
      if (pc != std::string::npos) {
        portText = authority.substr(pc + 1);
        authority.resize(pc);
      }
      u.host_ = authority;
    }
    // An empty port, as in "h:", counts as no port.
    if (!portText.empty()) {
      // Bounding the digits first keeps the sum below within int; the range check then rejects
      // 65536 to 99999.
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      u.port_ = port;
    }
  } else {
    u.path_ = rest;
  }
  return u;
}

URL URL::fileURLWithPath(const std::string& path) {
  // With an absolute path the authority is empty and the encoder leaves no byte that create()
  // rejects, so there is a value to dereference. A relative path would be read as a host.
  return *create("file://" + percentEncodePath(path));
}

std::string URL::path() const { return percentDecode(path_); }

std::string URL::lastPathComponent() const {
  // Split after decoding, so an encoded slash separates too: "/a%2Fb" gives "b". Trailing slashes
  // are dropped, but a lone "/" stays.
  std::string p = path();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p.empty()) return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

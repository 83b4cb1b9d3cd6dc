#include "keelson/shared/URLExtra.h"

#include <string_view>

#include "keelson/shared/StringFormat.h"

namespace {

// Unreserved characters and sub-delimiters stay; everything else, ":", "@"
// and "/" among them, is percent-encoded.
std::string percentEncodeUser(const std::string& user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : user) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// The host as it stands in URL text: IPv6 literals get their brackets back.
std::string hostText(const URL& url) {
  if (url.host().find(':') != std::string::npos) return "[" + url.host() + "]";
  return url.host();
}

std::string portText(const URL& url) {
  return url.port() ? stringWithFormat(":%d", *url.port()) : std::string();
}

}  // namespace

std::optional<URL> urlByAddingUser(const URL& url, const std::string& user) {
  return URL::create(stringWithFormat("%@://%@@%@%@%@", url.scheme(), percentEncodeUser(user),
                                      hostText(url), portText(url), url.rawPath()));
}

std::optional<URL> urlByRemovingUser(const URL& url) {
  if (!url.user()) return url;
  return URL::create(stringWithFormat("%@://%@%@%@", url.scheme(), hostText(url), portText(url),
                                      url.rawPath()));
}

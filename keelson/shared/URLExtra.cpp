#include "keelson/shared/URLExtra.h"

#include <string_view>

#include "keelson/shared/StringFormat.h"
#include "keelson/shared/PercentEscaping.h"

namespace {

// Unreserved characters and sub-delimiters stay; everything else, ":", "@"
// and "/" among them, is percent-encoded.
std::string percentEncodeUser(const std::string& user) { return PercentEscaping::escape(user, "-._~!$&'()*+,;="); }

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

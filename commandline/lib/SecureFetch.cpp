/*
 * Fetches an https URL with GET and follows redirects itself, one new connection per hop. Each hop
 * gets the same body limit and fixed transport, and its Location is resolved against the URL just
 * fetched, not the starting one. The loop ends with the first response that is not a redirect it
 * can follow, or with an error.
 */
#include "commandline/lib/SecureFetch.h"

#include "commandline/lib/TestHooks.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/URLConnection.h"
#include "keelson/shared/Log.h"

namespace {

bool isRedirect(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<URL> SecureFetch::resolveLocation(const URL& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return URL::create(location);
  std::string origin = base.scheme() + "://" + base.host();
  if (base.host().find(':') != std::string::npos) origin = base.scheme() + "://[" + base.host() + "]";
  if (base.port()) origin += ":" + std::to_string(*base.port());
  // This test must precede the one for a single slash, which would also match "//host/x" and take
  // the host for a path.
  if (location.compare(0, 2, "//") == 0) return URL::create(base.scheme() + ":" + location);
  if (!location.empty() && location[0] == '/') return URL::create(origin + location);
  std::string path = base.rawPath();
  size_t slash = path.rfind('/');
  // Keeps the folder part with its slash: base path /a/b.txt and location c.txt give /a/c.txt.
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return URL::create(origin + path + location);
}

std::optional<Data> SecureFetch::get(const URL& start, uint64_t maxBytes, int32_t* status, Error* error) {
  URL url = start;
  for (int redirects = 0;; ++redirects) {
    if (url.scheme() != "https") {
      setError(error, Error::make(errorDomain(), -1, "refusing to fetch %@: not an https URL", url.absoluteString()));
      return std::nullopt;
    }
    std::unique_ptr<HTTPConnection> connection =
        HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "GET", nullptr);
    // A body beyond the limit (or announced beyond it) ends the request.
    connection->setMaxResponseBodySize(maxBytes);
    auto* transport = dynamic_cast<URLConnection*>(connection.get());
    if (!transport) {
      setError(error, Error::make(errorDomain(), -1, "no fixed transport for %@", url.absoluteString()));
      return std::nullopt;
    }
    // No proxy, and the test hooks only from the root-owned hooks file.
    transport->setFixedTransport({TestHooks::value(TestHooks::kCAFile).value_or(""),
                                  TestHooks::value(TestHooks::kConnectTo).value_or("")});
    // Left to follow redirects itself, the connection would skip the https check made here on each
    // hop.
    connection->setFollowsRedirects(false);
    std::optional<Data> body = connection->executeRequest(error);
    if (!body) return std::nullopt;
    int32_t code = connection->responseCode();
    std::optional<std::string> location = connection->responseHeaderForKey("Location");
    // A redirect status without a Location header is handed back as the final response, so callers
    // must look at `status`.
    if (!isRedirect(code) || !location) {
      if (status) *status = code;
      return body;
    }
    // Ten redirects are followed, making up to eleven requests; an eleventh redirect fails.
    if (redirects >= kMaxRedirects) {
      setError(error, Error::make(errorDomain(), -1, "too many redirects from %@", start.absoluteString()));
      return std::nullopt;
    }
    std::optional<URL> next = resolveLocation(url, *location);
    if (!next || next->scheme() != "https") {
      setError(error, Error::make(errorDomain(), -1, "refusing the redirect of %@ to %@: not an https URL",
                                  url.absoluteString(), *location));
      return std::nullopt;
    }
    VTLogDebug("redirected from %@ to %@", url.absoluteString(), next->absoluteString());
    url = *next;
  }
}

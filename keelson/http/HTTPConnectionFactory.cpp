#include "keelson/http/HTTPConnectionFactory.h"

#include <curl/curl.h>

#include "keelson/http/URLConnection.h"
#include "keelson/shared/Log.h"

HTTPConnectionFactory::HTTPConnectionFactory() {
  // Global set-up of libcurl (and of the TLS library under it) must happen
  // once before any easy handle exists; the function-local static in
  // theFactory() makes that happen exactly once, on first use.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

HTTPConnectionFactory& HTTPConnectionFactory::theFactory() {
  static HTTPConnectionFactory* factory = new HTTPConnectionFactory();
  return *factory;
}

std::unique_ptr<HTTPConnection> HTTPConnectionFactory::newHTTPConnectionToURL(
    const URL& url, const std::string& method, DataTransferDelegate* delegate) {
  VTLogDebugObj(this, "%@ %@", method, URLConnection::loggableURLText(url));
  return std::make_unique<URLConnection>(url, method, delegate);
}

#pragma once
// Makes HTTP connections. The process-wide factory is made on first use and
// lives until exit; it holds no state, so any thread may use it at any time.
#include <memory>
#include <string>

#include "keelson/http/DataTransferDelegate.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/URL.h"

class HTTPConnectionFactory {
 public:
  // The process-wide factory. Its first use also sets up the HTTP transport
  // library for the whole process.
  static HTTPConnectionFactory& theFactory();

  // A new connection (a URLConnection) for one request with `method` ("GET",
  // "PUT", "POST", "DELETE", "HEAD", ...) to `url`; nothing is sent until it
  // is executed. The caller owns it. `delegate` may be null; it is not owned
  // and must outlive the connection. Never fails.
  std::unique_ptr<HTTPConnection> newHTTPConnectionToURL(const URL& url, const std::string& method,
                                                         DataTransferDelegate* delegate);

  HTTPConnectionFactory(const HTTPConnectionFactory&) = delete;
  HTTPConnectionFactory& operator=(const HTTPConnectionFactory&) = delete;

 private:
  HTTPConnectionFactory();
};

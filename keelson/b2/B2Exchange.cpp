/*
 * Sends one authorized request and sorts the outcome into a body or an error. The URL is checked
 * before a connection exists, the headers are set before the request runs, and the status is read
 * only once there is an answer. It makes a single attempt and leaves repeats to its callers.
 */
#include "keelson/b2/B2Exchange.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2ErrorResult.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/URL.h"

std::optional<Data> B2Exchange::perform(const std::string& urlText, const std::string& method,
                                        const std::string& authorization, const Headers& headers,
                                        const Data* body, DataTransferDelegate* dtd, bool download,
                                        Error* error) {
  std::optional<URL> url = URL::create(urlText);
  if (!url || url->host().empty() || url->scheme() != "https") {
    // Tokens only ever travel over TLS, whatever base URL an answer names.
    setError(error, Error::make(B2::errorDomain(), -1, "invalid URL %@", urlText));
    return std::nullopt;
  }
  std::unique_ptr<HTTPConnection> conn =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, method, dtd);
  conn->setRequestHeader(B2::kivUserAgent(), "User-Agent");
  conn->setRequestHeader(authorization, "Authorization");
  for (const auto& [name, value] : headers) conn->setRequestHeader(value, name);
  std::optional<Data> response = conn->executeRequestWithBody(body, error);
  if (!response) return std::nullopt;
  const int32_t status = conn->responseCode();
  // A download answered with 204 is an error although other calls accept it; 206 is the usual
  // answer to a Range header.
  const bool ok = download ? (status == 200 || status == 206) : (status >= 200 && status <= 299);
  if (ok) return response;
  VTLogDebug("%@ %@: HTTP %d", method, urlText, status);
  // Built while conn is still alive, as the mapping reads its status, content type and Retry-After
  // header.
  setError(error, B2ErrorResult(*conn, *response).error());
  return std::nullopt;
}

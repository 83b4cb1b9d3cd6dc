#pragma once
// One attempt of a service request: one synchronous HTTP exchange through
// HTTPConnectionFactory on the calling thread. A status from 200 to 299
// returns the body; any other status is turned into an error value of the
// service's domain by the service's error mapper; a transport failure or a
// time-out returns the connection's own error. Nothing is retried here
// (ServiceRetryLoop does that).
//
// Log lines, at debug level: "HTTP %d; returning response length=%ld" for
// a success; for a failed status "http response headers: %@", "http
// response body: %@" (ServiceJSON::loggableText) and "%@ error: %@"
// (action, error). The request headers, which carry the credential, are
// never logged, and neither is the address the connection used when the
// caller gave another one to show (setLoggedAddress()).
//
// An attempt object serves one exchange on one thread; the data-transfer
// delegate is not owned and must outlive run().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class DataTransferDelegate;

// The answer of one exchange.
struct ServiceResponse {
  int32_t statusCode = 0;
  HTTPHeaders headers;  // names compared without regard to case
  Data body;

  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> contentType() const { return header("Content-Type"); }
};

// Makes the error value of a failed answer from the action text
// ("<method> <address>") and the answer.
using ServiceErrorMapper = std::function<Error(const std::string& action, const ServiceResponse& response)>;

class ServiceAttempt {
 public:
  ServiceAttempt(std::string method, URL url, DataTransferDelegate* dataTransferDelegate);
  ServiceAttempt(const ServiceAttempt&) = delete;
  ServiceAttempt& operator=(const ServiceAttempt&) = delete;

  // A later value for the same name (compared without regard to case)
  // replaces the earlier one.
  void setRequestHeader(const std::string& value, const std::string& key);
  // "Host" to the address's host (without the port), "Date" to the current
  // time in the RFC 2616 form, when the exchange runs.
  void setHostAndDateHeaders() { hostAndDate_ = true; }
  // The address shown in the action text and log lines instead of the one
  // the connection uses (which may carry a credential).
  void setLoggedAddress(std::string address) { loggedAddress_ = std::move(address); }
  // The bound of the answer's body (HTTPConnection::setMaxResponseBodySize).
  void setMaxResponseBodySize(uint64_t bytes) { maxResponseBodySize_ = bytes; }
  // The bound of a token or account answer, a small document.
  void boundAsSmallAnswer() { setMaxResponseBodySize(HTTPConnection::kMaxSmallResponseBodySize); }
  // For a request whose body carries a credential (a token grant): no
  // redirect is followed, since the transport would send the same body to
  // wherever the answer points, and a redirect answer (300-399) fails the
  // attempt with the connection's domain, -1, "<action> was redirected to
  // <host>; a request that carries a credential follows no redirect" (the
  // host of its "Location", or "no address" without one), which is not a
  // transient error.
  void refuseRedirects() { refusesRedirects_ = true; }

  // "<method> <address>".
  std::string action() const;

  // Runs the exchange with `body` (none: no body). Success: the body, and
  // the answer's status and headers in `response` (when given). A failed
  // status: nothing, `mapper`'s error, and the whole answer in `response`.
  // A transport failure: nothing and the connection's error (response
  // status 0).
  std::optional<Data> run(const Data* body, const ServiceErrorMapper& mapper, ServiceResponse* response, Error* error);

 private:
  const std::string method_;
  const URL url_;
  DataTransferDelegate* const dataTransferDelegate_;
  HTTPHeaders headers_;
  bool hostAndDate_ = false;
  bool refusesRedirects_ = false;
  std::optional<std::string> loggedAddress_;
  std::optional<uint64_t> maxResponseBodySize_;
};

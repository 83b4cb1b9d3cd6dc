#pragma once
// The HTTPConnection over libcurl, run on the calling thread. Each thread
// keeps one curl handle from request to request, so that its requests reuse
// open connections (and TLS sessions) to the same server. See
// HTTPConnection.h for the contract; in particular:
// - A non-empty body is sent with "Content-Length" set to its length (also
//   when the caller set another value); a POST or PUT without a body sends
//   an empty one. A non-empty POST body without a caller's "Content-Type"
//   goes out as "application/x-www-form-urlencoded"; no other default
//   Content-Type is sent, and no "Expect: 100-continue".
// - Redirects are followed (at most 16, http and https only; from an https
//   address to https only, so that nothing of a request that began on TLS
//   goes out in the clear) unless setFollowsRedirects(false); the final
//   response is the one reported. A refused redirect fails the request
//   ("NSURLErrorDomain" -1002, not transient).
//   A redirect to another host, port or scheme does not carry the
//   "Authorization" header along.
// - User name and password in the URL are never sent, and no other
//   credential is supplied to the transport; log lines and error texts show
//   the URL with its password masked. TLS peers are verified against
//   the system's CA store, to which a run that is not set-user-ID may add
//   the certificates of the file named by the environment variable
//   "KIV_TEST_CA_FILE". Proxies from the environment are used only in runs
//   that are not set-user-ID.
// - Test hook: in runs that are not set-user-ID, the environment variable
//   "KIV_TEST_CONNECT_TO" holds libcurl connect-to entries
//   "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (separated by commas or
//   white space): requests for a fixed service host then reach a loopback
//   server, while TLS is still verified for the URL's host name.
//   "KIV_TEST_NO_CONNECTION_REUSE" (any value) gives every request a
//   connection of its own, for benchmarks that measure the reuse.
// - A transport failure caused by a failed system call (a connection reset
//   by the peer, for instance) carries the errno as a nested
//   "UnixErrorDomain" error under the entry "NSUnderlyingError".
// - The response body is delivered with any chunked coding removed, and the
//   "Transfer-Encoding" that named it is then absent from responseHeaders().
// - A request header whose name or value holds a line break or NUL fails
//   the execution ("HTTPConnectionErrorDomain" -1) instead of being sent.
// - The bounds of HTTPConnection.h hold for every request. After a request
//   that failed in any way (a time-out, a cut or oversized body, a stop) the
//   thread's open connections are closed, so that no later request reads
//   what the server still sends for this one.
#include <memory>
#include <optional>
#include <string>

#include "keelson/http/DataTransferDelegate.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/HTTPInputStream.h"

class URLConnection : public HTTPConnection {
 public:
  // `delegate` may be null; it is not owned and must outlive the connection.
  URLConnection(const ::URL& url, std::string method, DataTransferDelegate* delegate);
  ~URLConnection() override;

  std::string errorDomain() const override;
  const ::URL& URL() const override { return url_; }
  void setRequestHeader(const std::string& value, const std::string& key) override;
  void setRequestHostHeader() override;
  void setRequestContentDispositionHeader(const std::optional<std::string>& fileName) override;
  void setRFC822DateRequestHeader() override;
  void setRFC822DateRequestHeader(const Date& date) override;
  void setDate(const Date& date) override { date_ = date; }
  std::optional<Date> date() const override { return date_; }
  const std::string& requestMethod() const override { return method_; }
  std::string requestPathInfo() const override;
  std::optional<std::string> requestQueryString() const override { return url_.query(); }
  std::vector<std::string> requestHeaderKeys() const override;
  std::optional<std::string> requestHeaderForKey(const std::string& key) const override;
  void setFollowsRedirects(bool follow) override { followsRedirects_ = follow; }
  void setMaxResponseBodySize(uint64_t bytes) override { maxResponseBodySize_ = bytes; }
  void setCancellationCheck(std::function<bool(Error*)> check) override {
    cancellationCheck_ = std::move(check);
  }
  std::optional<Data> executeRequest(Error* error) override;
  std::optional<Data> executeRequestWithBody(const Data* body, Error* error) override;
  int32_t responseCode() const override { return responseCode_; }
  const HTTPHeaders& responseHeaders() const override { return responseHeaders_; }
  std::optional<std::string> responseHeaderForKey(const std::string& key) const override;
  std::optional<std::string> responseContentType() const override;
  std::optional<std::string> responseDownloadName() const override;
  bool errorOccurred() const override { return errorOccurred_; }
  double createTime() const override { return createTime_; }
  // "<URLConnection: %@ %@>" (method, URL as loggableURLText gives it).
  std::string description() const override;

  // The URL's text for log lines and error descriptions: as written, but
  // with a password in it, and the values of the query parameters
  // "access_token" and "tempauth" (names compared without regard to case),
  // replaced by "********".
  static std::string loggableURLText(const ::URL& url);

  // The total of body bytes the transport has written so far.
  uint64_t totalBytesSent() const { return totalBytesSent_; }

  // Transport settings fixed by the caller, for programs that must not be
  // steered by their environment: once set, the connection uses no proxy at
  // all (none named, every host exempt) and reads no test hook from the
  // environment; `caFile` and `connectTo` (in the hooks' forms; empty for
  // none) take the hooks' places.
  struct FixedTransport {
    std::string caFile;
    std::string connectTo;
  };
  void setFixedTransport(FixedTransport settings) { fixedTransport_ = std::move(settings); }

 private:
  struct Transfer;  // the state of one running request (curl handle and callbacks)
  friend struct Transfer;

  // Runs the transfer; false with the error recorded when it failed.
  bool runTransfer(const Data* body, double timeoutSeconds);
  void recordError(Error error);
  // The response body as the caller must see it.
  std::optional<Data> finishedResponseBody(Error* error);

  const ::URL url_;
  const std::string method_;
  DataTransferDelegate* const delegate_;
  HTTPHeaders requestHeaders_;
  std::optional<Date> date_;
  bool followsRedirects_ = true;
  std::optional<uint64_t> maxResponseBodySize_;
  std::function<bool(Error*)> cancellationCheck_;
  std::optional<FixedTransport> fixedTransport_;
  const double createTime_;

  int32_t responseCode_ = 0;
  HTTPHeaders responseHeaders_;
  Data responseData_;
  bool errorOccurred_ = false;
  Error error_;
  uint64_t totalBytesSent_ = 0;
  std::unique_ptr<HTTPInputStream> bodyStream_;
};

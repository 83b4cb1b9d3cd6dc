#pragma once
// One synchronous HTTP exchange: the caller makes a connection for a URL and
// a method (HTTPConnectionFactory), sets request headers, executes it once
// with an optional body on its own thread, and then reads the status, the
// response headers and the body. URLConnection is the one implementation.
//
// A connection belongs to the thread that executes it; it is not safe for
// use by two threads at once. Execution blocks the calling thread until the
// request finishes, fails or makes no progress for the time-out taken from
// the user default "HTTPTimeoutSeconds" (90 seconds when unset or 0).
//
// Any HTTP status is a successful execution: the body is returned and the
// caller judges responseCode(). The connection never retries.
//
// What a server sends is bounded:
// - A response body larger than its bound ends the request at once
//   ("HTTPConnectionErrorDomain" -1, naming the request and both sizes), as
//   does a Content-Length above it, before any of the body is read. The
//   bound is the one the caller set (setMaxResponseBodySize), else the one
//   of the thread's ResponseBodyLimitScope, else
//   kDefaultMaxResponseBodySize; the body of a status outside 200-299 (an
//   error document) has at most kMaxSmallResponseBodySize.
// - A request that moves fewer than kProgressFloorBytes (request body,
//   response headers and body together) within one time-out window fails
//   as a time-out, like one that is silent for the whole time-out.
// - A response whose header fields exceed kMaxResponseHeaderBytes or
//   kMaxResponseHeaderLines, or that comes after more than
//   kMaxInterimResponses interim (1xx) responses, fails at once
//   ("HTTPConnectionErrorDomain" -1, which is not a transient error).
// - A cancellation question (setCancellationCheck) is asked at least once a
//   second while the request runs; a yes stops it at once with the
//   question's error.
// - The request is a wait under the calling thread's WaitScope (WaitWatch,
//   kind kTransfer, named "<method> <address>"): its listener's cancel is
//   asked at least once a second and stops the request at once with the
//   listener's error, and a request that lasts longer than the scope's
//   status interval, moving or not, is told to it once per interval with
//   the bytes moved so far; a no stops the request with the error it left.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

// Orders HTTP header field names without regard to ASCII letter case, so
// that "content-type" and "Content-Type" name one field.
struct HTTPHeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Header fields, name to value; a name keeps the spelling it was first
// given (or received) with.
using HTTPHeaders = std::map<std::string, std::string, HTTPHeaderNameLess>;

class HTTPConnection {
 public:
  // The bound of a response body when the caller names none. The
  // repository's reads of packs and objects name their own (a listed size,
  // or the most the format lets an object of the kind have), which may be
  // far above this.
  static constexpr uint64_t kDefaultMaxResponseBodySize = 32 * 1024 * 1024;
  // The bound of a body whose size no read can know and that holds a page
  // of a listing, an error document or a token answer.
  static constexpr uint64_t kMaxSmallResponseBodySize = 4 * 1024 * 1024;
  // The least a running request must move within one time-out window.
  static constexpr uint64_t kProgressFloorBytes = 1024;
  // Bounds of the header fields of one response (trailer fields of a
  // chunked body count with them), and of the interim responses before
  // the final one.
  static constexpr uint64_t kMaxResponseHeaderBytes = 64 * 1024;
  static constexpr uint64_t kMaxResponseHeaderLines = 100;
  static constexpr int kMaxInterimResponses = 5;

  virtual ~HTTPConnection() = default;
  HTTPConnection() = default;
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // "HTTPConnectionErrorDomain".
  virtual std::string errorDomain() const = 0;
  // The URL given at creation.
  virtual const ::URL& URL() const = 0;

  // Sets one request header field, replacing an earlier value of the same
  // field (names compared without regard to case).
  virtual void setRequestHeader(const std::string& value, const std::string& key) = 0;
  // Sets "Host" to the URL's host, without the port.
  virtual void setRequestHostHeader() = 0;
  // Sets "Content-Disposition" to an attachment with the quoted file name;
  // nothing for no name.
  virtual void setRequestContentDispositionHeader(const std::optional<std::string>& fileName) = 0;
  // Sets "Date" to the current time / to `date` in the RFC 2616 form
  // ("Sun, 06 Nov 1994 08:49:37 GMT").
  virtual void setRFC822DateRequestHeader() = 0;
  virtual void setRFC822DateRequestHeader(const Date& date) = 0;
  // A date kept for the request signers; the headers are not touched.
  virtual void setDate(const Date& date) = 0;
  virtual std::optional<Date> date() const = 0;

  virtual const std::string& requestMethod() const = 0;
  // The path used for request signing: the URL's path with its escapes
  // resolved, "/" appended when the URL text before the first "?" ends with
  // "/" and the path does not, then every UTF-8 byte other than letters,
  // digits and ! $ & ' ( ) * + , - . / : ; = ? @ _ ~ written as "%XX".
  virtual std::string requestPathInfo() const = 0;
  // The URL's query text exactly as written (escapes kept), or nothing.
  virtual std::optional<std::string> requestQueryString() const = 0;
  virtual std::vector<std::string> requestHeaderKeys() const = 0;
  virtual std::optional<std::string> requestHeaderForKey(const std::string& key) const = 0;

  // Whether redirects are followed (the default). A connection that does
  // not follow them returns the redirect response itself.
  virtual void setFollowsRedirects(bool follow) = 0;

  // The most bytes the response body may have (for a read of a listed file,
  // the size its listing or record gives). Replaces the bound of the
  // thread's ResponseBodyLimitScope and the default.
  virtual void setMaxResponseBodySize(uint64_t bytes) = 0;
  // A question asked while the request runs, at least once a second: when
  // it answers true the request stops at once and fails with the error it
  // placed in its argument (a cancel, for instance).
  virtual void setCancellationCheck(std::function<bool(Error*)> check) = 0;

  // executeRequestWithBody(nullptr, error).
  virtual std::optional<Data> executeRequest(Error* error) = 0;
  // Runs the request with `body` (nothing for no body; the bytes need only
  // live for the call). Returns the response body for every HTTP status
  // (always empty for "HEAD"), or nothing with `error` filled when the
  // exchange itself failed: a transport failure in "NSURLErrorDomain",
  // "HTTPConnectionErrorDomain" -11 for a time-out, the delegate's error when
  // it stopped the transfer, or "StreamErrorDomain" -1 for a response whose
  // Transfer-Encoding is neither chunked nor identity. Execute once only.
  virtual std::optional<Data> executeRequestWithBody(const Data* body, Error* error) = 0;

  // The HTTP status of the (final) response; 0 before one has arrived.
  virtual int32_t responseCode() const = 0;
  // All header fields of the (final) response, names as received.
  virtual const HTTPHeaders& responseHeaders() const = 0;
  virtual std::optional<std::string> responseHeaderForKey(const std::string& key) const = 0;
  // The "Content-Type" response header.
  virtual std::optional<std::string> responseContentType() const = 0;
  // The file name of an "attachment;filename=" Content-Disposition.
  virtual std::optional<std::string> responseDownloadName() const = 0;
  // True once the request has failed.
  virtual bool errorOccurred() const = 0;
  // Seconds since 2001-01-01 00:00:00 UTC when the connection was made.
  virtual double createTime() const = 0;

  virtual std::string description() const = 0;
};

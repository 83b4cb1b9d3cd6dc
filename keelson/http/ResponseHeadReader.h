#pragma once
// The reading of HTTP response heads, one line at a time, as the transport
// hands the lines over (libcurl's header callback gives each line whole,
// with its line end): status lines, interim (1xx) responses, header fields,
// continuation lines and repeated fields, the trailer fields of a chunked
// body, and the bounds HTTPConnection.h promises for them:
// - A status line ("HTTP/...") begins a new response: after an interim one
//   or a redirect, the final response replaces the earlier ones, fields
//   and body (readLine says so). Its status is the three digits after the
//   first space; a status line without them gives status 0, which the
//   connection reports as no HTTP response.
// - A field line "Name: value" keeps its name as received (compared
//   without regard to case) and its value without the white space around
//   it; a repeated name gets its values joined with ", "; a line that
//   starts with a space or tab continues the value of the field before it,
//   joined with one space. A line without a colon, or with nothing before
//   it, is passed over. Trailer fields (after the empty line that ends the
//   final response's head) count against the bounds but are not kept.
// - More than kMaxResponseHeaderBytes or kMaxResponseHeaderLines for one
//   response (its status line included), or more than kMaxInterimResponses
//   interim responses, stop the transfer.
// - At the end of a head that is not interim, a Content-Length of digits
//   above the body's bound stops the transfer before any of the body is
//   read (not for a response without a body, the answer to "HEAD").
// Errors are "HTTPConnectionErrorDomain" -1 and name the request.
//
// URLConnection feeds it every line of a transfer; the fuzz target
// http_head feeds it lines of its own. One reader serves one transfer on
// one thread.
#include <cstdint>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Error.h"

class ResponseHeadReader {
 public:
  enum class Step {
    kGoOn,         // the line is taken; the transfer goes on
    kNewResponse,  // a status line: the body received so far is not the new response's
    kStop,         // a bound is broken: the transfer stops with the error readLine gave
  };

  // `requestText` ("METHOD URL", credentials hidden) names the request in
  // error texts; `bodyBound` is the bound of a 2xx response body;
  // `bodyless` is true when no response may carry a body (the answer to a
  // "HEAD" request), so that its Content-Length announces nothing.
  ResponseHeadReader(std::string requestText, uint64_t bodyBound, bool bodyless);
  ResponseHeadReader(const ResponseHeadReader&) = delete;
  ResponseHeadReader& operator=(const ResponseHeadReader&) = delete;

  // One line as received, with or without its line end. After kStop, with
  // `error` filled (when not null), the transfer must end: no further line
  // is read.
  Step readLine(std::string line, Error* error);

  // The status of the latest response; 0 before its status line.
  int32_t statusCode() const { return statusCode_; }
  // The header fields of the latest response.
  const HTTPHeaders& headers() const { return headers_; }
  HTTPHeaders takeHeaders() { return std::move(headers_); }

  // The most body bytes the latest response may have: the bound given for
  // a status from 200 to 299, at most kMaxSmallResponseBodySize for any
  // other (an error document, a redirect).
  uint64_t bodyBound() const;
  // The error for a body of `size` bytes beyond bodyBound(): announced by
  // its Content-Length, or reached as it came.
  Error oversizedBodyError(uint64_t size, bool announced) const;

  // Whether a "Transfer-Encoding" value names only codings the transport
  // removes itself (chunked, identity; names compared without regard to
  // case, empty list members passed over).
  static bool namesOnlyKnownTransferCodings(const std::string& value);

 private:
  // False, with the error, when the fields so far are more than a
  // response may have.
  bool withinHeaderBounds(size_t length, Error* error);
  // False, with the error, when the head's Content-Length is beyond the
  // body's bound.
  bool announcedLengthWithinBound(Error* error) const;

  const std::string requestText_;
  const uint64_t bodyBound_;
  const bool bodyless_;
  int32_t statusCode_ = 0;
  HTTPHeaders headers_;
  // What the latest response has had of header lines.
  uint64_t headerBytes_ = 0;
  uint64_t headerLines_ = 0;
  int interimResponses_ = 0;
  // The empty line that ends the latest head has come.
  bool headDone_ = false;
  // The field a continuation line continues.
  std::string lastHeaderName_;
};

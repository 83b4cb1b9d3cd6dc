/*
 * Parses a response head line by line and holds it to size limits. readLine() takes a status line,
 * which resets the state of the response before it, then the fields, which it gathers in headers_,
 * then the empty line, where an announced length is checked against bodyBound(). Each kStop goes
 * with an error describing the limit that was passed. Lines after the empty line still count
 * toward the header limits but are otherwise dropped.
 */
#include "keelson/http/ResponseHeadReader.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr const char* kHTTPConnectionErrorDomain = "HTTPConnectionErrorDomain";

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The three-digit status of a status line, 0 when it has none.
int32_t statusOfLine(const std::string& line) {
  const size_t sp = line.find(' ');
  // In "HTTP/1.1 404 Not Found" the space is at 8, so the line needs at least 12 characters for
  // its three digits.
  if (sp == std::string::npos || line.size() < sp + 4) return 0;
  const char* d = line.c_str() + sp + 1;
  if (!isDigit(d[0]) || !isDigit(d[1]) || !isDigit(d[2])) return 0;
  // The digits must end the line or be followed by a space: "HTTP/2 200" gives 200, "HTTP/1.1
  // 2000" gives 0.
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return 0;
  return (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
}

bool isInterim(int32_t status) { return status >= 100 && status <= 199; }

}  // namespace

ResponseHeadReader::ResponseHeadReader(std::string requestText, uint64_t bodyBound, bool bodyless)
    : requestText_(std::move(requestText)), bodyBound_(bodyBound), bodyless_(bodyless) {}

uint64_t ResponseHeadReader::bodyBound() const {
  // Other statuses, including 0 for an unreadable status line, get the small bound, or the
  // caller's own where that is lower still.
  if (statusCode_ >= 200 && statusCode_ <= 299) return bodyBound_;
  return std::min(bodyBound_, HTTPConnection::kMaxSmallResponseBodySize);
}

Error ResponseHeadReader::oversizedBodyError(uint64_t size, bool announced) const {
  return Error::make(kHTTPConnectionErrorDomain, -1,
                     announced ? "the response to %@ announces %llu bytes, more than the %llu it may have"
                               : "the response to %@ has reached %llu bytes, more than the %llu it may have",
                     requestText_, static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(bodyBound()));
}

// Adds the line to the totals before judging them, so the line that crosses a limit is itself
// refused. Lengths are counted without line ends.
bool ResponseHeadReader::withinHeaderBounds(size_t length, Error* error) {
  headerBytes_ += length;
  ++headerLines_;
  if (headerBytes_ <= HTTPConnection::kMaxResponseHeaderBytes &&
      headerLines_ <= HTTPConnection::kMaxResponseHeaderLines) {
    return true;
  }
  setError(error, Error::make(kHTTPConnectionErrorDomain, -1,
                              "the response to %@ has more header fields than allowed (more than %llu bytes or %llu lines)",
                              requestText_, static_cast<unsigned long long>(HTTPConnection::kMaxResponseHeaderBytes),
                              static_cast<unsigned long long>(HTTPConnection::kMaxResponseHeaderLines)));
  return false;
}

bool ResponseHeadReader::announcedLengthWithinBound(Error* error) const {
  // A response without a body may still announce a length, which then says nothing about what will
  // arrive.
  if (bodyless_) return true;
  auto it = headers_.find("Content-Length");
  if (it == headers_.end()) return true;
  const std::string& text = it->second;
  // Only a plain run of digits is judged, since strtoull would also take signs and leading blanks;
  // other text gets no verdict here.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return true;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a small length look huge.
  errno = 0;
  unsigned long long announced = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) announced = ULLONG_MAX;
  if (announced <= bodyBound()) return true;
  setError(error, oversizedBodyError(announced, true));
  return false;
}

ResponseHeadReader::Step ResponseHeadReader::readLine(std::string line, Error* error) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Several responses can pass through one reader, such as a 100 before the 200. Clearing the
  // fields and totals here keeps one response's headers out of the next.
  if (line.compare(0, 5, "HTTP/") == 0) {
    statusCode_ = statusOfLine(line);
    headers_.clear();
    headDone_ = false;
    lastHeaderName_.clear();
    headerBytes_ = line.size();
    headerLines_ = 1;
    // interimResponses_ is not reset with the other state, so the limit covers all interim
    // responses this reader sees.
    if (isInterim(statusCode_) && ++interimResponses_ > HTTPConnection::kMaxInterimResponses) {
      setError(error, Error::make(kHTTPConnectionErrorDomain, -1,
                                  "the response to %@ comes after more than %d interim (1xx) responses", requestText_,
                                  HTTPConnection::kMaxInterimResponses));
      return Step::kStop;
    }
    return Step::kNewResponse;
  }
  // Comes before the headDone_ checks so that trailer fields are bounded too.
  if (!withinHeaderBounds(line.size(), error)) return Step::kStop;
  if (line.empty()) {
    if (headDone_) return Step::kGoOn;  // the end of a chunked body's trailer fields
    headDone_ = true;
    // The length is checked only now because bodyBound() needs the status and a repeated field may
    // still change the value. An interim response has no body to check.
    if (isInterim(statusCode_) || announcedLengthWithinBound(error)) return Step::kGoOn;
    return Step::kStop;
  }
  if (headDone_) return Step::kGoOn;  // trailer fields of a chunked body are not kept
  // A line that starts with a blank continues the previous field: "a" followed by "  b" becomes "a
  // b". Right after a status line there is no field to continue.
  if ((line[0] == ' ' || line[0] == '\t') && !lastHeaderName_.empty()) {
    std::string& value = headers_[lastHeaderName_];
    value += ' ';
    value += trimmed(line);
    return Step::kGoOn;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return Step::kGoOn;
  std::string name = line.substr(0, colon);
  std::string value = trimmed(line.substr(colon + 1));
  auto it = headers_.find(name);
  if (it == headers_.end()) {
    headers_.emplace(name, std::move(value));
  } else {
    // Repeated fields are joined in order of arrival, so "a" and then "b" are kept as "a, b".
    it->second += ", ";
    it->second += value;
  }
  lastHeaderName_ = std::move(name);
  return Step::kGoOn;
}

// Checks the comma-separated codings one by one, ignoring case and surrounding blanks: "gzip,
// chunked" fails at "gzip". Empty elements are skipped, so an empty value passes.
bool ResponseHeadReader::namesOnlyKnownTransferCodings(const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string coding = trimmed(value.substr(start, comma - start));
    if (!coding.empty() && strcasecmp(coding.c_str(), "chunked") != 0 && strcasecmp(coding.c_str(), "identity") != 0) {
      return false;
    }
    // After the last element this is one past the size, which ends the loop.
    start = comma + 1;
  }
  return true;
}

// The reading of HTTP response heads (ResponseHeadReader, which
// URLConnection feeds each line libcurl hands over): status lines, interim
// responses, header fields, continuation lines, repeated fields, the head
// limits and the Content-Length check against the body's bound; then the
// header values the clients read themselves: Microsoft Graph's and B2's
// "Retry-After", S3's "Location" (the 307 redirect) and "x-amz-restore",
// the updater's "Location" (taken relative to the feed's address) and the
// transport's "Transfer-Encoding".
//
// The input's first byte picks the request's kind (bit 0: "HEAD", whose
// answer has no body) and the body's bound (bits 1-2); the rest is the
// head as received, one line up to each line feed.
#include <cmath>
#include <string>
#include <string_view>

#include "commandline/lib/SecureFetch.h"
#include "keelson/b2/B2ErrorResult.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/ResponseHeadReader.h"
#include "keelson/onedrive/MSGraphRequest.h"
#include "keelson/s3/S3Request.h"
#include "keelson/s3/S3Service.h"
#include "support/FuzzSupport.h"

namespace {

const std::string kRequest = "GET https://bucket.s3.amazonaws.com/kiv/objects/ab";
constexpr uint64_t kBounds[] = {HTTPConnection::kDefaultMaxResponseBodySize, HTTPConnection::kMaxSmallResponseBodySize,
                                0, 1000};

bool isInterim(int32_t status) { return status >= 100 && status <= 199; }

// What the reader must hold after every line it took.
void checkHead(const ResponseHeadReader& head) {
  FUZZ_CHECK(head.statusCode() >= 0 && head.statusCode() <= 999);
  FUZZ_CHECK(head.headers().size() <= HTTPConnection::kMaxResponseHeaderLines);
  uint64_t bytes = 0;
  for (const auto& [name, value] : head.headers()) {
    FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    bytes += name.size() + value.size();
  }
  // Joined values take no more than the lines they came in.
  FUZZ_CHECK(bytes <= HTTPConnection::kMaxResponseHeaderBytes);
}

// A Content-Length of digits only, as the bound check reads it.
std::optional<uint64_t> announcedLength(const ResponseHeadReader& head) {
  auto it = head.headers().find("Content-Length");
  if (it == head.headers().end() || it->second.empty() ||
      it->second.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const size_t first = it->second.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (it->second.size() - first > 19) return UINT64_MAX;  // more than any bound
  return std::stoull(it->second.substr(first));
}

void readValues(const ResponseHeadReader& head) {
  const HTTPHeaders& headers = head.headers();
  if (auto it = headers.find("Retry-After"); it != headers.end()) {
    const double seconds = MSGraphRequest::retryAfterSeconds(it->second);
    FUZZ_CHECK(std::isfinite(seconds) && seconds > 0);
    (void)B2ErrorResult::integerValue(it->second);
  }
  if (auto it = headers.find("Location"); it != headers.end()) {
    if (std::optional<URL> url = S3Request::redirectURL(it->second)) {
      FUZZ_CHECK(!url->host().empty());
      (void)url->port();
    }
    const URL feed = *URL::create("https://updates.example.com/kiv/feed/appcast.xml");
    if (std::optional<URL> next = SecureFetch::resolveLocation(feed, it->second)) {
      (void)next->scheme();
      (void)next->absoluteString();
    }
  }
  if (auto it = headers.find("x-amz-restore"); it != headers.end()) {
    (void)S3Service::restoreHeaderSaysRestored(it->second);
  }
  if (auto it = headers.find("Transfer-Encoding"); it != headers.end()) {
    (void)ResponseHeadReader::namesOnlyKnownTransferCodings(it->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool bodyless = data[0] & 1;
  const uint64_t bound = kBounds[(data[0] >> 1) & 3];
  ResponseHeadReader head(kRequest, bound, bodyless);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  int interim = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string line(text.substr(start, end - start));
    start = end;
    Error error;
    const ResponseHeadReader::Step step = head.readLine(line, &error);
    if (step == ResponseHeadReader::Step::kStop) {
      FUZZ_CHECK(error.domain() == "HTTPConnectionErrorDomain" && error.code() == -1);
      FUZZ_CHECK(error.description().find(kRequest) != std::string::npos);
      return 0;
    }
    FUZZ_CHECK(error.isEmpty());
    checkHead(head);
    if (step == ResponseHeadReader::Step::kNewResponse) {
      FUZZ_CHECK(line.compare(0, 5, "HTTP/") == 0);
      FUZZ_CHECK(head.headers().empty());
      if (isInterim(head.statusCode())) FUZZ_CHECK(++interim <= HTTPConnection::kMaxInterimResponses);
      continue;
    }
    // An empty line that was taken ends a head (or a trailer) whose
    // announced length is within the bound.
    if (line.find_first_not_of("\r\n") == std::string::npos && !bodyless && !isInterim(head.statusCode())) {
      if (std::optional<uint64_t> length = announcedLength(head)) FUZZ_CHECK(*length <= head.bodyBound());
    }
  }
  FUZZ_CHECK(head.bodyBound() <= bound);
  (void)head.oversizedBodyError(bound + 1, false).description();
  readValues(head);
  return 0;
}

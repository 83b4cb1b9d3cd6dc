/*
 * Signs and sends an S3 request and repeats it while its failure looks temporary.
 * dataWithTargetConnectionDelegate() is the loop; each round calls dataOnce(), which opens a new
 * connection, signs it, sends it and turns an answer outside 200 to 299 into an Error. The loop
 * reads that error's domain, code and entries to choose between giving up, a quick retry and a
 * growing pause. A redirect changes host_ and port_, so later rounds and their signatures use the
 * new host. Pauses go through a process-wide sleeper that can be replaced.
 */
#include "keelson/s3/S3Request.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/crypto/SHA256Hash.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/S3ErrorResult.h"
#include "keelson/servicerequest/TargetConnectionWaitScope.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

constexpr double kInitialDelaySeconds = 0.5;
constexpr double kMaxDelaySeconds = 5.0;

std::mutex sleeperLock;
S3Request::Sleeper& currentSleeper() {
  // Allocated once and not deleted, so it outlives static destruction. An empty function means a
  // real sleep; access goes through sleeperLock.
  static S3Request::Sleeper* sleeper = new S3Request::Sleeper();
  return *sleeper;
}

Error s3Error(int64_t code, std::string description) {
  return Error(kS3ServiceErrorDomain, code, std::move(description));
}

// Every segment of the path escaped to the unreserved characters; the "/"
// between them kept.
std::string escapedPath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // Empty segments survive: "/b//x y" becomes "/b//x%20y". Escaping the path as a whole would
    // also escape its slashes.
    out += stringByEscapingURLCharacters(
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// A bounded excerpt of the body, for the log.
std::string withoutLineFeeds(const Data& body) {
  std::string text = textExcerpt(body);
  std::string out;
  for (char c : text) {
    // Without line breaks the excerpt stays on one log line.
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// A reset connection: the error itself, or the system error the transport
// nested under its own.
bool isResetError(const Error& error) {
  if (isConnectionResetError(error)) return true;
  const ErrorValue* nested = error.entry("NSUnderlyingError");
  if (!nested) return false;
  // get_if gives null when the entry holds another type, and the pointer inside may itself be
  // null. Just one level of nesting is looked at.
  const auto* inner = std::get_if<std::shared_ptr<const Error>>(nested);
  return inner && *inner && isConnectionResetError(**inner);
}

}  // namespace

std::unique_ptr<S3Request> S3Request::create(std::string method, std::string host,
                                             std::optional<int> port, bool useSSL,
                                             const std::string& path,
                                             const std::optional<std::string>& queryString,
                                             std::shared_ptr<const S3AuthorizationProvider> sap,
                                             DataTransferDelegate* delegate, Error* error) {
  // The "?" is added below, so a query that brought its own would end up with two.
  if (queryString && !queryString->empty() && (*queryString)[0] == '?') {
    setError(error, s3Error(-1, "query string may not begin with a ?"));
    return nullptr;
  }
  std::unique_ptr<S3Request> r(new S3Request());
  r->method_ = std::move(method);
  r->host_ = std::move(host);
  r->port_ = port;
  r->useSSL_ = useSSL;
  r->pathWithQuery_ = escapedPath(path);
  // The query is appended as given: the caller must have escaped it, whereas the path is escaped
  // here and must arrive unescaped.
  if (queryString) r->pathWithQuery_ += "?" + *queryString;
  r->sap_ = std::move(sap);
  r->dataTransferDelegate_ = delegate;
  return r;
}

void S3Request::setRequestHeader(const std::string& value, const std::string& key) {
  // Erased first so that the last value wins; emplace on a map leaves an existing entry unchanged.
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::vector<std::string> S3Request::responseHeaderKeys() const {
  std::vector<std::string> keys;
  for (const auto& [name, value] : responseHeaders_) keys.push_back(name);
  return keys;
}

std::optional<std::string> S3Request::responseHeaderForKey(const std::string& key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

S3Request::Sleeper S3Request::setSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(sleeperLock);
  // The swap happens under one lock, and the old sleeper is returned so that the caller can
  // restore it.
  Sleeper previous = std::move(currentSleeper());
  currentSleeper() = std::move(sleeper);
  return previous;
}

void S3Request::sleepFor(double seconds) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(sleeperLock);
    // Copied under the lock but called outside it, so a long pause does not block other threads
    // and a sleeper may itself call setSleeper().
    sleeper = currentSleeper();
  }
  if (sleeper) {
    sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

std::string S3Request::urlText() const {
  // A port of 8443 adds ":8443" after the host; without one nothing is added.
  return stringWithFormat("http%@://%@%@%@", useSSL_ ? "s" : "", host_,
                          port_ ? ":" + std::to_string(*port_) : std::string(), pathWithQuery_);
}

std::optional<URL> S3Request::url(Error* error) const {
  const std::string text = urlText();
  std::optional<URL> url = URL::create(text);
  if (!url || url->host().empty()) {
    // The not-found code makes the retry loop give up at once, as repeating an invalid URL cannot
    // help.
    setError(error, s3Error(kErrorNotFound, stringWithFormat("invalid URL: %@", text)));
    return std::nullopt;
  }
  return url;
}

std::optional<Data> S3Request::dataOnce(Error* error) {
  std::optional<URL> url = this->url(error);
  if (!url) return std::nullopt;
  const std::string& text = url->absoluteString();
  std::unique_ptr<HTTPConnection> conn =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*url, method_, dataTransferDelegate_);
  // A redirect must come back to the retry loop, which signs again for the new host; a signature
  // made for one host need not hold for another.
  conn->setFollowsRedirects(false);
  if (maxResponseBodySize_) conn->setMaxResponseBodySize(*maxResponseBodySize_);
  conn->setRequestHostHeader();
  // One instant serves both the date header and the signature, which have to agree. It is taken
  // anew for each attempt, so a retry after long pauses does not carry an old date.
  const Date now = Date::now();
  conn->setDate(now);
  Data emptyBody;
  // The payload hash is computed even without a body, then over zero bytes. Content-Length is set
  // just when a body was given, so an empty body sends "0" and no body sends no such header from
  // here.
  const Data& body = requestBody_ ? *requestBody_ : emptyBody;
  if (requestBody_) conn->setRequestHeader(stringWithFormat("%lu", body.size()), "Content-Length");
  const std::string payloadHash = hexStringWithData(SHA256Hash::hashData(body));
  if (sap_->signatureVersion() == 4) {
    conn->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
    conn->setRequestHeader(payloadHash, "x-amz-content-sha256");
  } else {
    conn->setRFC822DateRequestHeader();
  }
  // Extra headers go on before the authorization step, so that the signer can see them; one added
  // afterwards could not be part of the signature.
  for (const auto& [name, value] : extraRequestHeaders_) conn->setRequestHeader(value, name);

  std::optional<std::string> stringToSign, canonicalRequest;
  if (!sap_->setAuthorizationOnHTTPConnection(*conn, payloadHash, now, &stringToSign, &canonicalRequest,
                                              error)) {
    return std::nullopt;
  }
  std::optional<Data> response =
      conn->executeRequestWithBody(requestBody_ ? &*requestBody_ : nullptr, error);
  // No answer arrived, so the response code and headers still describe the last attempt that got
  // one.
  if (!response) return std::nullopt;

  // Cleared first, so headers of an earlier attempt do not mix with this one's.
  responseHeaders_.clear();
  for (const auto& [name, value] : conn->responseHeaders()) responseHeaders_[name] = value;
  httpResponseCode_ = conn->responseCode();
  if (httpResponseCode_ >= 200 && httpResponseCode_ <= 299) {
    VTLogDebugObj(this, "HTTP %d; returning response length=%ld", httpResponseCode_, response->size());
    return response;
  }
  VTLogDebugObj(this, "HTTP %d; response length=%ld", httpResponseCode_, response->size());
  VTLogDebugObj(this, "http response body: %@", withoutLineFeeds(*response));
  const std::string action = method_ + " " + text;
  if (httpResponseCode_ == 405) {
    Error e = s3Error(kErrorMethodNotAllowed, stringWithFormat("%@ 405 error", text));
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  if (httpResponseCode_ == 404) {
    S3ErrorResult result(action, *response, httpResponseCode_, stringToSign, canonicalRequest);
    // Keeps the entries of the parsed error, such as the service's own code, but replaces the
    // error code and the description, so callers can test for kErrorNotFound alone.
    Error e(kS3ServiceErrorDomain, kErrorNotFound, result.error().entries());
    e.setEntry(Error::kLocalizedDescriptionKey, stringWithFormat("%@ not found", text));
    setError(error, std::move(e));
    return std::nullopt;
  }
  if (httpResponseCode_ == 307) {
    Error e = s3Error(kErrorRedirect, stringWithFormat("%@ moved temporarily", text));
    // Without a Location header the error carries no "location" entry, and the retry loop then
    // fails with "invalid redirect URL". Other 3xx answers take the general path below.
    if (std::optional<std::string> location = conn->responseHeaderForKey("Location")) {
      e.setEntry("location", *location);
    }
    VTLogDebugObj(this, "returning moved-temporarily error");
    setError(error, std::move(e));
    return std::nullopt;
  }
  S3ErrorResult result(action, *response, httpResponseCode_, stringToSign, canonicalRequest);
  VTLogDebugObj(this, "%@ error: %@", action, result.error());
  if (result.error().stringEntry(kErrorKeyAmazonCode) == std::optional<std::string>("MalformedHeaderValue")) {
    VTLogDebugObj(this, "request headers:");
    for (const std::string& name : conn->requestHeaderKeys()) {
      // The signature is a secret of its own: never logged.
      bool secret = strcasecmp(name.c_str(), "Authorization") == 0;
      VTLogDebugObj(this, "header: %@ = %@", name,
                    secret ? std::string("(not shown)") : conn->requestHeaderForKey(name).value_or(""));
    }
  }
  setError(error, result.error());
  return std::nullopt;
}

std::optional<URL> S3Request::redirectURL(const std::string& location) {
  std::optional<URL> url = URL::create(location);
  // A relative location such as "/b/k" names no host to go to and gives no URL.
  if (!url || url->host().empty()) return std::nullopt;
  return url;
}

std::optional<Data> S3Request::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                Error* error) {
  // A transfer that lasts is told to the delegate, and its cancel stops it.
  TargetConnectionWaitScope waitScope(delegate);
  // The delay, both counters and the limit live across rounds. The flags inside the loop are set
  // anew for each failure: ask needs the delegate's consent, quick and sleep choose the pause,
  // fail ends the loop.
  double delay = kInitialDelaySeconds;
  int unaskedServerErrorRetries = 0;
  int quickRetries = 0;
  RequestRetryLimit retryLimit;
  for (;;) {
    Error e;
    {
      std::optional<Data> data = dataOnce(&e);
      if (data) return data;
    }
    bool ask = false;
    bool sleep = false;
    bool fail = false;
    std::optional<int64_t> status = e.integerEntry(kErrorKeyHTTPStatusCode);
    std::optional<std::string> amazonCode = e.stringEntry(kErrorKeyAmazonCode);
    const bool s3Domain = e.domain() == kS3ServiceErrorDomain;
    bool quick = false;
    if (s3Domain && e.code() == kErrorNotFound) {
      fail = true;
    } else if (s3Domain && e.code() == kErrorRedirect) {
      std::optional<std::string> location = e.stringEntry("location");
      std::optional<URL> url = location ? redirectURL(*location) : std::nullopt;
      if (!url) {
        e = s3Error(-1, stringWithFormat("invalid redirect URL %@", location));
        VTLogError("%@", e);
        fail = true;
      } else if (quickRetries >= kMaxQuickRetries) {
        e = s3Error(-1, stringWithFormat("too many redirects for %@ %@", method_, pathWithQuery_));
        VTLogError("%@", e);
        fail = true;
      } else {
        // Just host and port are taken from the location; scheme, path and query stay as created.
        // The change lasts for the following rounds.
        host_ = url->host();
        port_ = url->port();
        ask = true;
        quick = true;
      }
    } else if (s3Domain && e.code() == kErrorS3ServiceError &&
               (amazonCode == std::optional<std::string>("RequestTimeout") ||
                amazonCode == std::optional<std::string>("RequestTimeoutException"))) {
      ask = true;
      quick = quickRetries < kMaxQuickRetries;
      sleep = !quick;
    } else if (s3Domain && e.code() == kErrorS3ServiceError && status == 409) {
      // Among 409 answers, OperationAborted alone is worth repeating; other conflicts would meet
      // the same state again.
      if (amazonCode == std::optional<std::string>("OperationAborted")) {
        ask = sleep = true;
      } else {
        fail = true;
      }
    } else if (s3Domain && e.code() == kErrorS3ServiceError && (status == 500 || status == 503)) {
      sleep = true;
      // The first kMaxUnaskedServerErrorRetries server errors are retried without consent, so they
      // are retried even with no delegate. Later ones ask each time.
      ask = unaskedServerErrorRetries >= kMaxUnaskedServerErrorRetries;
      if (!ask) ++unaskedServerErrorRetries;
    } else if (s3Domain && e.code() == kErrorS3ServiceError) {
      fail = true;
    } else if (isResetError(e)) {
      ask = true;
      quick = quickRetries < kMaxQuickRetries;
      sleep = !quick;
    } else if (isTransientError(e)) {
      ask = sleep = true;
    } else {
      fail = true;
    }
    // The limit comes before the question, so the delegate is not asked about a retry that would
    // be refused anyway.
    if (!fail && !retryLimit.allowsRetry(method_ + " " + urlText(), e)) fail = true;
    if (!fail && ask) {
      // No delegate counts as a no, so redirects, timeouts, resets and transient errors then end
      // the request at their first occurrence.
      if (!delegate || !delegate->targetConnectionShouldRetryOnTransientError(&e)) {
        VTLogDebugObj(this, "requested failed and no retry requested: %@ %@: %@", method_, pathWithQuery_, e);
        fail = true;
      }
    }
    if (fail) {
      setError(error, std::move(e));
      return std::nullopt;
    }
    VTLogDetail("retrying %@ %@: %@", method_, pathWithQuery_, e);
    // No pause lasts past the request's bound.
    if (quick) {
      // A quick retry leaves delay untouched, so the first longer pause still starts at
      // kInitialDelaySeconds.
      ++quickRetries;
      sleepFor(retryLimit.pauseWithinBound(kQuickRetryPauseSeconds));
    } else if (sleep) {
      sleepFor(retryLimit.pauseWithinBound(delay));
      // The pauses grow as 0.5, 0.75, 1.125, 1.6875 and so on; the seventh would be about 5.7
      // seconds and is held at 5.
      delay = std::min(kMaxDelaySeconds, delay * 1.5);
    }
  }
}

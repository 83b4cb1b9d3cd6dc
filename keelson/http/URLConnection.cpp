#include "keelson/http/URLConnection.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "keelson/http/RFC2616DateFormatter.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/TargetFailureStreak.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/http/ResponseHeadReader.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/shared/WaitWatch.h"

namespace {

constexpr const char* kHTTPConnectionErrorDomain = "HTTPConnectionErrorDomain";
constexpr const char* kStreamErrorDomain = "StreamErrorDomain";
// A test CA file that runs which are not set-user-ID may add to the system
// CA store (secure_getenv ignores it in set-user-ID runs).
constexpr const char* kTestCAFileVariable = "KIV_TEST_CA_FILE";
// A test hook that sends requests for fixed service hosts to a loopback
// server while TLS is still verified for the host name of the URL: a list of
// libcurl connect-to entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT",
// separated by commas or white space (secure_getenv: ignored in
// set-user-ID runs).
constexpr const char* kTestConnectToVariable = "KIV_TEST_CONNECT_TO";
// A test hook for benchmarks: when set (and the run is not set-user-ID),
// every request gets a new curl handle, so no connection is reused.
constexpr const char* kTestNoConnectionReuseVariable = "KIV_TEST_NO_CONNECTION_REUSE";
// The key of the nested error that carries the operating system's errno of
// a failed transfer.
constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
constexpr long kMaxRedirects = 16;
// The most bytes reserved for a response body on the strength of its
// Content-Length alone.
constexpr curl_off_t kMaxReservedBodyBytes = 64 * 1024 * 1024;
// Bytes read from the connection per call.
constexpr long kReceiveBufferBytes = 256 * 1024;

// URL-loading codes that ErrorCodes.h does not list.
constexpr int64_t kURLErrorUnknown = -1;
constexpr int64_t kURLErrorBadServerResponse = -1011;

using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool isValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  }
  return true;
}

bool isValidHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The URL-loading error for a failed curl transfer. `osErrno` (0 for none)
// is the system call error behind it (a reset connection is ECONNRESET); it
// becomes a nested "UnixErrorDomain" error, so that callers that treat a
// reset apart can find it.
Error urlErrorForCurlResult(CURLcode code, long verifyResult, long osErrno,
                            const std::string& message) {
  int64_t urlCode;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      urlCode = kURLErrorTimedOut;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      urlCode = kURLErrorCannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      urlCode = kURLErrorCannotConnectToHost;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      urlCode = kURLErrorNetworkConnectionLost;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      urlCode = kURLErrorUnsupportedURL;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      urlCode = kURLErrorHTTPTooManyRedirects;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      urlCode = kURLErrorBadServerResponse;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
          urlCode = kURLErrorServerCertificateHasBadDate;
          break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
          urlCode = kURLErrorServerCertificateNotYetValid;
          break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          urlCode = kURLErrorServerCertificateHasUnknownRoot;
          break;
        default:
          urlCode = kURLErrorServerCertificateUntrusted;
          break;
      }
      break;
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      urlCode = kURLErrorServerCertificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
      urlCode = kURLErrorSecureConnectionFailed;
      break;
    default:
      urlCode = kURLErrorUnknown;
      break;
  }
  Error error(kURLErrorDomain, urlCode, message.empty() ? curl_easy_strerror(code) : message);
  if (osErrno != 0) {
    int err = static_cast<int>(osErrno);
    error.setEntry(kUnderlyingErrorKey,
                   std::make_shared<const Error>(kUnixErrorDomain, err, strerror(err)));
  }
  return error;
}

// One curl handle per thread, kept from one request to the next: libcurl
// keeps its connection cache (and TLS session and DNS caches) with the
// handle, so a thread's requests to one server reuse an open connection
// instead of paying a new TCP and TLS handshake each. The handle is reset
// (every option back to its default) after each request; a request started
// while the thread's handle is busy (from a delegate callback) gets a handle
// of its own. Released when the thread ends.
class ThreadCurlHandle {
 public:
  ~ThreadCurlHandle() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  CURL* acquire() {
    static const bool noReuse = secure_getenv(kTestNoConnectionReuseVariable) != nullptr;
    if (busy_ || noReuse) return curl_easy_init();
    if (curl_ && idleConnectionHasInput()) {
      // Bytes (or an end) that arrived while the connection was idle were
      // never asked for: they must not be read as the next answer.
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
    }
    idleSocket_ = CURL_SOCKET_BAD;
    if (!curl_) curl_ = curl_easy_init();
    if (curl_) busy_ = true;
    return curl_;
  }
  // `reusable` false: the request did not end cleanly, so the handle and
  // its open connections are dropped rather than kept for the next one.
  void release(CURL* curl, bool reusable) {
    if (curl == curl_) {
      busy_ = false;
      if (reusable) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
        idleSocket_ = socket;
        curl_easy_reset(curl_);
        return;
      }
      curl_ = nullptr;
    }
    curl_easy_cleanup(curl);
  }

 private:
  bool idleConnectionHasInput() const {
    if (idleSocket_ == CURL_SOCKET_BAD) return false;
    pollfd p{idleSocket_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  CURL* curl_ = nullptr;
  bool busy_ = false;
  // The connection the last request left open, if any.
  curl_socket_t idleSocket_ = CURL_SOCKET_BAD;
};

thread_local ThreadCurlHandle threadCurlHandle;

// The connect-to entries of `text` (the test hook's form), or none.
curl_slist* connectToList(const char* text) {
  if (!text || !*text) return nullptr;
  curl_slist* list = nullptr;
  std::string all(text);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find_first_of(", \t\n", start);
    if (end == std::string::npos) end = all.size();
    if (end > start) list = curl_slist_append(list, all.substr(start, end - start).c_str());
    start = end + 1;
  }
  return list;
}

}  // namespace

namespace {

// The URL text with its password replaced.
std::string withoutPassword(const ::URL& url) {
  const std::string& text = url.absoluteString();
  if (!url.password()) return text;
  size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string::npos || colon == std::string::npos || colon > at) return text;
  return text.substr(0, start + colon + 1) + "********" + text.substr(start + at);
}

// Query parameters that carry a credential: an OAuth access token, and the
// capability of the drive services' pre-authorised upload and download
// addresses.
bool isCredentialParameter(const std::string& name) {
  return equalsIgnoringCase(name, "access_token") || equalsIgnoringCase(name, "tempauth");
}

}  // namespace

std::string URLConnection::loggableURLText(const ::URL& url) {
  std::string text = withoutPassword(url);
  const size_t question = text.find('?');
  if (question == std::string::npos) return text;
  const size_t hash = text.find('#', question);
  const size_t queryEnd = hash == std::string::npos ? text.size() : hash;
  std::string query;
  size_t start = question + 1;
  while (start <= queryEnd) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos || amp > queryEnd) amp = queryEnd;
    std::string parameter = text.substr(start, amp - start);
    const size_t eq = parameter.find('=');
    if (eq != std::string::npos && isCredentialParameter(parameter.substr(0, eq))) {
      parameter = parameter.substr(0, eq + 1) + "********";
    }
    query += (start == question + 1 ? "" : "&") + parameter;
    start = amp + 1;
  }
  return text.substr(0, question + 1) + query + text.substr(queryEnd);
}

// The state of one running request: the curl handle, its header list and
// what the callbacks need. Lives for one runTransfer call.
struct URLConnection::Transfer {
  // `bodyBound` is the bound of a 2xx response body.
  Transfer(URLConnection* c, double t, uint64_t bodyBound)
      : conn(c),
        timeoutSeconds(t),
        head(requestTextOf(*c), bodyBound, c->method_ == "HEAD"),
        wait(WaitListener::Kind::kTransfer, requestTextOf(*c)) {
    errorBuffer[0] = 0;
  }
  ~Transfer() {
    if (curl) threadCurlHandle.release(curl, reusable);
    if (headers) curl_slist_free_all(headers);
    if (connectTo) curl_slist_free_all(connectTo);
  }

  void touch() { lastActivity = Clock::now(); }

  // Stops the transfer with `e` as its result.
  void stop(Error e) {
    stopped = true;
    conn->recordError(std::move(e));
  }

  // "METHOD URL" for error texts.
  static std::string requestTextOf(const URLConnection& c) {
    return c.method_ + " " + URLConnection::loggableURLText(c.url_);
  }
  std::string requestText() const { return requestTextOf(*conn); }

  // A throttle handed back by the delegate goes to the body stream.
  void applyThrottle(const std::optional<HTTPThrottle>& throttle) {
    if (throttle && conn->bodyStream_) conn->bodyStream_->setHTTPThrottle(*throttle);
  }

  static size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t length = size * count;
    t->touch();
    t->movedBytes += length;
    try {
      Error error;
      switch (t->head.readLine(std::string(buffer, length), &error)) {
        case ResponseHeadReader::Step::kGoOn:
          break;
        case ResponseHeadReader::Step::kNewResponse:
          // After a redirect or an interim response the body starts anew.
          t->conn->responseData_.clear();
          break;
        case ResponseHeadReader::Step::kStop:
          t->stop(std::move(error));
          return 0;
      }
    } catch (const std::bad_alloc&) {
      t->stop(Error(kHTTPConnectionErrorDomain, -1, "out of memory while reading response headers"));
      return 0;
    }
    return length;
  }

  static size_t onData(char* buffer, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t length = size * count;
    t->touch();
    try {
      Data& body = t->conn->responseData_;
      const uint64_t bound = t->head.bodyBound();
      if (body.size() > bound || length > bound - body.size()) {
        t->stop(t->head.oversizedBodyError(body.size() + length, false));
        return 0;
      }
      if (body.empty()) {
        // The body goes into one buffer of its announced length, instead of
        // one that is copied each time it grows; a length beyond the bound
        // is not taken on trust, the buffer then grows as the bytes come.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(
              std::min<curl_off_t>(announced, kMaxReservedBodyBytes), bound));
          if (body.capacity() < want) body.reserve(want);
        }
      }
      if (body.capacity() - body.size() < length) {
        // Room for more grows by doubling as usual, but never beyond the
        // bound: a body near its bound takes no more memory than the bound.
        const uint64_t doubled = std::max<uint64_t>(2 * static_cast<uint64_t>(body.capacity()), body.size() + length);
        body.reserve(static_cast<size_t>(std::min(doubled, bound)));
      }
      // Bytes for bytes, so that the copy is one block move.
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
      body.insert(body.end(), bytes, bytes + length);
      // Data of a successful answer: the target is there.
      const int status = t->head.statusCode();
      if (status >= 200 && status <= 299) TargetFailureStreak::noteData();
    } catch (const std::bad_alloc&) {
      t->stop(Error(kHTTPConnectionErrorDomain, -1, "out of memory while reading response body"));
      return 0;
    }
    if (DataTransferDelegate* delegate = t->conn->delegate_) {
      std::optional<HTTPThrottle> throttle;
      Error error;
      if (!delegate->dataTransferDidDownloadBytes(length, &throttle, &error)) {
        t->stop(std::move(error));
        return 0;
      }
      t->applyThrottle(throttle);
    }
    return length;
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    HTTPInputStream* stream = t->conn->bodyStream_.get();
    if (!stream) return 0;
    int64_t n = stream->read(reinterpret_cast<uint8_t*>(buffer), size * count);
    if (n < 0) return CURL_READFUNC_ABORT;
    t->touch();
    return static_cast<size_t>(n);
  }

  static int onSeek(void* userdata, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userdata);
    HTTPInputStream* stream = t->conn->bodyStream_.get();
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!stream) return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    return stream->seekToOffset(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_FAIL;
  }

  static int onProgress(void* userdata, curl_off_t, curl_off_t downloaded, curl_off_t,
                        curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->cancellationCheck) {
      Error error;
      if (t->cancellationCheck(&error)) {
        if (error.isEmpty()) {
          error = Error::make(kHTTPConnectionErrorDomain, -1, "transfer cancelled during %@", t->requestText());
        }
        t->stop(std::move(error));
        return 1;
      }
    }
    // A new response (after a redirect) counts its body from 0.
    if (downloaded < t->lastDownloaded) t->lastDownloaded = 0;
    if (downloaded > t->lastDownloaded) {
      t->movedBytes += static_cast<uint64_t>(downloaded - t->lastDownloaded);
      t->lastDownloaded = downloaded;
      t->touch();
    }
    // Also the bodies that never reach onData (that of a redirect that is
    // followed) have their bound.
    if (static_cast<uint64_t>(downloaded) > t->head.bodyBound()) {
      t->stop(t->head.oversizedBodyError(static_cast<uint64_t>(downloaded), false));
      return 1;
    }
    // A redirect that sends the body again counts its bytes from 0.
    if (uploaded < t->lastUploaded) t->lastUploaded = 0;
    if (uploaded > t->lastUploaded) {
      uint64_t sent = static_cast<uint64_t>(uploaded - t->lastUploaded);
      t->lastUploaded = uploaded;
      t->movedBytes += sent;
      t->touch();
      if (DataTransferDelegate* delegate = t->conn->delegate_) {
        std::optional<HTTPThrottle> throttle;
        Error error;
        if (!delegate->dataTransferDidUploadBytes(sent, &throttle, &error)) {
          t->stop(std::move(error));
          return 1;
        }
        t->applyThrottle(throttle);
      }
      t->conn->totalBytesSent_ = static_cast<uint64_t>(uploaded);
    }
    const Clock::time_point now = Clock::now();
    std::chrono::duration<double> idle = now - t->lastActivity;
    if (idle.count() >= t->timeoutSeconds) {
      t->timedOut = true;
      return 1;
    }
    // A trickle is no better than silence: each time-out window must move
    // at least the floor.
    std::chrono::duration<double> window = now - t->windowStart;
    if (window.count() >= t->timeoutSeconds) {
      if (t->movedBytes - t->windowStartBytes < HTTPConnection::kProgressFloorBytes) {
        t->timedOut = true;
        t->tooSlow = true;
        return 1;
      }
      t->windowStart = now;
      t->windowStartBytes = t->movedBytes;
    }
    // The thread's wait rule, once the request is known to go on: a cancel
    // stops it, and one that lasts, moving or waiting, is told once per
    // status interval (a request that times out now is not told: its
    // failure is).
    Error error;
    if (!t->wait.step(&error, t->movedBytes)) {
      t->stop(std::move(error));
      return 1;
    }
    return 0;
  }

  static CURLcode onSSLContext(CURL*, void* sslContext, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, t->testCAFile.c_str()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  URLConnection* const conn;
  const double timeoutSeconds;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errorBuffer[CURL_ERROR_SIZE];
  Clock::time_point lastActivity = Clock::now();
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;
  // The head of the response as it comes: status, fields, their bounds.
  ResponseHeadReader head;
  // Bytes moved in either direction (request body, response headers and
  // body), and their count when the current time-out window began.
  uint64_t movedBytes = 0;
  uint64_t windowStartBytes = 0;
  Clock::time_point windowStart = Clock::now();
  bool tooSlow = false;
  // The connection's own cancellation question (setCancellationCheck).
  std::function<bool(Error*)> cancellationCheck;
  // The request as a wait under the thread's WaitScope.
  WaitWatch wait;
  // Whether the connection may serve the thread's next request.
  bool reusable = true;
  bool timedOut = false;
  bool stopped = false;
  std::string testCAFile;
};

URLConnection::URLConnection(const ::URL& url, std::string method, DataTransferDelegate* delegate)
    : url_(url),
      method_(std::move(method)),
      delegate_(delegate),
      createTime_(Date::now().timeIntervalSinceReferenceDate()) {}

URLConnection::~URLConnection() = default;

std::string URLConnection::errorDomain() const { return kHTTPConnectionErrorDomain; }

void URLConnection::setRequestHeader(const std::string& value, const std::string& key) {
  requestHeaders_.erase(key);
  requestHeaders_.emplace(key, value);
}

void URLConnection::setRequestHostHeader() { setRequestHeader(url_.host(), "Host"); }

void URLConnection::setRequestContentDispositionHeader(const std::optional<std::string>& fileName) {
  if (!fileName) return;
  std::string quoted = "\"";
  for (char c : *fileName) {
    if (c == '"') {
      quoted += "\\\\\"";
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  setRequestHeader(stringWithFormat("attachment;filename=%@", quoted), "Content-Disposition");
}

void URLConnection::setRFC822DateRequestHeader() { setRFC822DateRequestHeader(Date::now()); }

void URLConnection::setRFC822DateRequestHeader(const Date& date) {
  setRequestHeader(RFC2616DateFormatter::sharedRFC2616DateFormatter().rfc2616StringFromDate(date),
                   "Date");
}

std::string URLConnection::requestPathInfo() const {
  std::string path = url_.path();
  const std::string& text = url_.absoluteString();
  size_t query = text.find('?');
  std::string beforeQuery = query == std::string::npos ? text : text.substr(0, query);
  if (!beforeQuery.empty() && beforeQuery.back() == '/' && (path.empty() || path.back() != '/')) {
    path += '/';
  }
  return PercentEscaping::escape(path, "!$&'()*+,-./:;=?@_~");
}

std::vector<std::string> URLConnection::requestHeaderKeys() const {
  std::vector<std::string> keys;
  for (const auto& [name, value] : requestHeaders_) keys.push_back(name);
  return keys;
}

std::optional<std::string> URLConnection::requestHeaderForKey(const std::string& key) const {
  auto it = requestHeaders_.find(key);
  if (it == requestHeaders_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> URLConnection::responseHeaderForKey(const std::string& key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> URLConnection::responseContentType() const {
  return responseHeaderForKey("Content-Type");
}

std::optional<std::string> URLConnection::responseDownloadName() const {
  std::optional<std::string> disposition = responseHeaderForKey("Content-Disposition");
  if (!disposition) return std::nullopt;
  static const std::string kPrefix = "attachment;filename=";
  size_t at = disposition->find(kPrefix);
  if (at == std::string::npos || at + kPrefix.size() >= disposition->size()) return std::nullopt;
  return disposition->substr(at + kPrefix.size());
}

std::string URLConnection::description() const {
  return stringWithFormat("<URLConnection: %@ %@>", method_, loggableURLText(url_));
}

void URLConnection::recordError(Error error) {
  // The first failure is the one reported; later ones are its consequences.
  if (errorOccurred_) return;
  errorOccurred_ = true;
  error_ = std::move(error);
}

std::optional<Data> URLConnection::executeRequest(Error* error) {
  return executeRequestWithBody(nullptr, error);
}

std::optional<Data> URLConnection::executeRequestWithBody(const Data* body, Error* error) {
  if (body && !body->empty()) {
    bodyStream_ = std::make_unique<HTTPInputStream>(this, *body);
    setRequestHeader(std::to_string(body->size()), "Content-Length");
  }
  responseData_.clear();
  responseHeaders_.clear();
  responseCode_ = 0;
  errorOccurred_ = false;
  error_ = Error();
  if (body) {
    VTLogDebugObj(this, "request started with body of %lu bytes", body->size());
  } else {
    VTLogDebugObj(this, "request started with no body");
  }
  bool ok = runTransfer(body, RequestRetryLimit::timeoutSeconds());
  bodyStream_.reset();
  // A request that the target answered with success, body or none.
  if (ok && responseCode_ >= 200 && responseCode_ <= 399) TargetFailureStreak::noteData();
  if (!ok) {
    if (delegate_) delegate_->dataTransferDidFail();
    setError(error, error_);
    return std::nullopt;
  }
  if (method_ == "HEAD") return Data();
  return finishedResponseBody(error);
}

bool URLConnection::runTransfer(const Data* body, double timeoutSeconds) {
  if (url_.scheme() != "http" && url_.scheme() != "https") {
    recordError(Error::make(kURLErrorDomain, kURLErrorUnsupportedURL, "unsupported URL %@",
                            loggableURLText(url_)));
    return false;
  }
  for (const auto& [name, value] : requestHeaders_) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      recordError(Error::make(kHTTPConnectionErrorDomain, -1,
                              "invalid request header field '%@' for %@ %@", name, method_,
                              loggableURLText(url_)));
      return false;
    }
  }

  uint64_t bodyBound = kDefaultMaxResponseBodySize;
  if (maxResponseBodySize_) {
    bodyBound = *maxResponseBodySize_;
  } else if (std::optional<uint64_t> scoped = ResponseBodyLimitScope::current()) {
    bodyBound = *scoped;
  }
  Transfer t(this, timeoutSeconds, bodyBound);
  t.cancellationCheck = cancellationCheck_;
  t.curl = threadCurlHandle.acquire();
  if (!t.curl) {
    recordError(Error(kHTTPConnectionErrorDomain, -1, "failed to create the HTTP transport"));
    return false;
  }
  CURL* curl = t.curl;

  // The URL as given, less any user name and password: no credential is
  // ever handed to the transport.
  CURLU* parsed = curl_url();
  char* requestURL = nullptr;
  CURLUcode parseResult =
      parsed ? curl_url_set(parsed, CURLUPART_URL, url_.absoluteString().c_str(), CURLU_PATH_AS_IS)
             : CURLUE_OUT_OF_MEMORY;
  if (parseResult == CURLUE_OK) {
    curl_url_set(parsed, CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed, CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(parsed, CURLUPART_FRAGMENT, nullptr, 0);
    parseResult = curl_url_get(parsed, CURLUPART_URL, &requestURL, 0);
  }
  if (parsed) curl_url_cleanup(parsed);
  if (parseResult != CURLUE_OK || !requestURL) {
    recordError(Error::make(kURLErrorDomain, kURLErrorUnsupportedURL, "unsupported URL %@: %s",
                            loggableURLText(url_), curl_url_strerror(parseResult)));
    return false;
  }
  curl_easy_setopt(curl, CURLOPT_URL, requestURL);
  curl_free(requestURL);

  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on TLS stays on it: a redirect to plain http
  // would hand its headers and body to anyone on the path.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url_.scheme() == "https" ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followsRedirects_ ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect to another host, port or scheme (the drive services send
  // downloads to a content host) goes without the caller's Authorization
  // header: it is the credential of the first host only.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Bodies are handed on as the server sent them, less the chunked coding.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  double connectMillis = std::min(timeoutSeconds * 1000, static_cast<double>(LONG_MAX));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(connectMillis)));
  if (fixedTransport_) {
    // No proxy from anywhere: none named, and every host exempt from any
    // that libcurl might still find.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  } else if (getauxval(AT_SECURE)) {
    // A set-user-ID run takes no proxy from its caller's environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  t.connectTo = connectToList(fixedTransport_ ? fixedTransport_->connectTo.c_str()
                                              : secure_getenv(kTestConnectToVariable));
  if (t.connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, t.connectTo);
  if (url_.scheme() == "https") {
    const char* testCA = fixedTransport_ ? fixedTransport_->caFile.c_str() : secure_getenv(kTestCAFileVariable);
    if (testCA && *testCA) {
      t.testCAFile = testCA;
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
    }
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  // Large reads from the socket: a body of megabytes then costs a few
  // hundred system calls instead of one per 16 KiB.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::onRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &t);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  // The method and the body. POST and PUT always carry a body (an empty one
  // when none is given), so that the server sees a Content-Length.
  curl_off_t bodyLength = body ? static_cast<curl_off_t>(body->size()) : 0;
  bool hasBody = bodyLength > 0;
  if (method_ == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && !hasBody) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength);
  } else if (method_ == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, bodyLength);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (hasBody) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, bodyLength);
    }
  }

  // Request headers. With a body, Content-Length is left to curl, which
  // sends the body's length itself and drops it when a redirect turns the
  // request into a GET. Without one, a caller's "Content-Length: 0" is sent
  // as it is (some services want it on a GET); any other value would
  // announce bytes that never come, so it is dropped.
  bool callerSetContentType = false, callerSetExpect = false;
  for (const auto& [name, value] : requestHeaders_) {
    if (equalsIgnoringCase(name, "Content-Length") && (hasBody || trimmed(value) != "0")) continue;
    if (equalsIgnoringCase(name, "Content-Type")) callerSetContentType = true;
    if (equalsIgnoringCase(name, "Expect")) callerSetExpect = true;
    // curl sends "Name;" as a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (!callerSetExpect) t.headers = curl_slist_append(t.headers, "Expect:");
  if (method_ == "POST" && !callerSetContentType) {
    t.headers = curl_slist_append(
        t.headers, hasBody ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);

  t.touch();
  t.windowStart = Clock::now();
  CURLcode result = curl_easy_perform(curl);
  responseCode_ = t.head.statusCode();
  responseHeaders_ = t.head.takeHeaders();
  // Whatever did not end cleanly may leave bytes of this answer on the
  // connection: it serves no further request.
  if (result != CURLE_OK || t.timedOut || t.stopped) t.reusable = false;

  if (t.timedOut) {
    std::string urlText = loggableURLText(url_);
    if (t.tooSlow) {
      VTLogWarn("less than %llu bytes moved in %0.3f seconds during %@ %@",
                static_cast<unsigned long long>(kProgressFloorBytes), timeoutSeconds, method_, urlText);
    } else {
      VTLogWarn("exceeded timeout of %0.3f seconds during %@ %@", timeoutSeconds, method_, urlText);
    }
    recordError(Error::make(kHTTPConnectionErrorDomain, kErrorTimeout, "timeout during %@ %@",
                            method_, urlText));
    return false;
  }
  if (t.stopped) {
    if (error_.isEmpty()) {
      error_ = Error::make(kHTTPConnectionErrorDomain, -1, "transfer stopped during %@ %@",
                           method_, loggableURLText(url_));
    }
    return false;
  }
  if (result != CURLE_OK) {
    long verifyResult = 0;
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    }
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    Error e = urlErrorForCurlResult(result, verifyResult, osErrno, t.errorBuffer);
    if (result == CURLE_UNSUPPORTED_PROTOCOL && responseCode_ >= 300 && responseCode_ <= 399) {
      // The redirect protocols refused the answer's Location, which is
      // shown as a logged address is (a download address may carry a
      // token in its query).
      std::optional<std::string> location = responseHeaderForKey("Location");
      std::optional<::URL> target = location ? ::URL::create(trimmed(*location)) : std::nullopt;
      e.setEntry(Error::kLocalizedDescriptionKey,
                 stringWithFormat("%@ %@ was redirected to %@, which it may not follow", method_,
                                  loggableURLText(url_),
                                  target ? textExcerpt(loggableURLText(*target)) : std::string("another address")));
    }
    VTLogDebugObj(this, "connection didFailWithError: %@", e);
    recordError(std::move(e));
    return false;
  }
  if (responseCode_ == 0) {
    recordError(Error::make(kURLErrorDomain, kURLErrorBadServerResponse,
                            "no HTTP response for %@ %@", method_, loggableURLText(url_)));
    return false;
  }
  return true;
}

std::optional<Data> URLConnection::finishedResponseBody(Error* error) {
  std::optional<std::string> contentLength = responseHeaderForKey("Content-Length");
  std::optional<std::string> transferEncoding = responseHeaderForKey("Transfer-Encoding");
  VTLogDebugObj(this, "response: status = %d, Content-Length = %@, Transfer-Encoding = %@",
                responseCode_, contentLength, transferEncoding);
  if (transferEncoding) {
    // curl removes the chunked coding itself; any other coding is one that
    // nobody here can undo.
    if (!ResponseHeadReader::namesOnlyKnownTransferCodings(*transferEncoding)) {
      setError(error, Error::make(kStreamErrorDomain, -1, "unknown Transfer-Encoding '%@'",
                                  *transferEncoding));
      return std::nullopt;
    }
    // The body is delivered decoded, so its coding is no longer announced.
    responseHeaders_.erase("Transfer-Encoding");
  }
  VTLogDebugObj(this, "response body with no Transfer-Encoding; responseData is %ld bytes",
                responseData_.size());
  return std::move(responseData_);
}

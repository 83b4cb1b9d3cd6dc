/*
 * Runs one HTTP request and turns its outcome into a body or an error. The attempt's settings are
 * made first; run then applies them to a new connection, sends the body and sorts the result. A
 * transport failure or a refused redirect leaves the caller's response blank, while other answers,
 * good or bad, fill it. The caller's mapper words the error of an unsuccessful status and is not
 * asked about the other failures.
 */
#include "keelson/servicerequest/ServiceAttempt.h"

#include <memory>

#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/URLConnection.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

std::optional<std::string> ServiceResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

// The error of a redirect that a request carrying a credential does not
// follow: it names the request and where the answer pointed (the host of a
// full address, the request's own for a relative one), in a bounded excerpt.
Error redirectRefusal(const std::string& action, const std::string& domain, const std::optional<std::string>& location) {
  std::string target = "no address";
  if (location) {
    std::optional<URL> url = URL::create(*location);
    target = url && !url->host().empty() ? url->host() : "the same host";
  }
  return Error::make(domain, -1, "%@ was redirected to %@; a request that carries a credential follows no redirect",
                     action, textExcerpt(target));
}

}  // namespace

ServiceAttempt::ServiceAttempt(std::string method, URL url, DataTransferDelegate* dataTransferDelegate)
    : method_(std::move(method)), url_(std::move(url)), dataTransferDelegate_(dataTransferDelegate) {}

void ServiceAttempt::setRequestHeader(const std::string& value, const std::string& key) {
  // emplace does not replace an existing entry, so the erase is what lets the later value win.
  headers_.erase(key);
  headers_.emplace(key, value);
}

std::string ServiceAttempt::action() const {
  // An address set on the attempt takes the place of the URL's loggable text, both in the log and
  // in the text handed to the mapper.
  return method_ + " " + (loggedAddress_ ? *loggedAddress_ : URLConnection::loggableURLText(url_));
}

std::optional<Data> ServiceAttempt::run(const Data* body, const ServiceErrorMapper& mapper, ServiceResponse* response,
                                        Error* error) {
  ServiceResponse answer;
  std::optional<Data> result;
  {
    // The connection lives only in this block; what the logging and mapping below need is put into
    // answer first.
    std::unique_ptr<HTTPConnection> conn =
        HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
    if (hostAndDate_) {
      conn->setRequestHostHeader();
      conn->setRFC822DateRequestHeader();
    }
    for (const auto& [name, value] : headers_) conn->setRequestHeader(value, name);
    if (maxResponseBodySize_) conn->setMaxResponseBodySize(*maxResponseBodySize_);
    if (refusesRedirects_) conn->setFollowsRedirects(false);
    std::optional<Data> received = conn->executeRequestWithBody(body, error);
    if (!received) {
      // Blanked so that a caller who reuses one ServiceResponse does not read an earlier attempt's
      // answer.
      if (response) *response = ServiceResponse();
      return std::nullopt;
    }
    // With following switched off, a 3xx comes back as an ordinary answer. It is caught here,
    // before the mapper could report it as a plain status error.
    if (refusesRedirects_ && conn->responseCode() >= 300 && conn->responseCode() <= 399) {
      Error e = redirectRefusal(action(), conn->errorDomain(), conn->responseHeaderForKey("Location"));
      VTLogError("%@", e);
      setError(error, std::move(e));
      if (response) *response = ServiceResponse();
      return std::nullopt;
    }
    answer.statusCode = conn->responseCode();
    answer.headers = conn->responseHeaders();
    answer.body = std::move(*received);
  }
  if (answer.isSuccess()) {
    VTLogDebugObj(this, "HTTP %d; returning response length=%ld", answer.statusCode, answer.body.size());
    // A copy, because answer then moves whole into the caller's response, which keeps the body
    // too.
    result = answer.body;
    if (response) *response = std::move(answer);
    return result;
  }
  // The header text is put together only when debug logging is on.
  if (logLevelFlags.load(std::memory_order_relaxed) & kVTLogFlagDebug) {
    std::string headerText;
    for (const auto& [name, value] : answer.headers) {
      headerText += (headerText.empty() ? "" : ", ") + name + ": " + value;
    }
    VTLogDebugObj(this, "http response headers: {%@}", headerText);
    VTLogDebugObj(this, "http response body: %@", ServiceJSON::loggableText(answer.body));
  }
  const std::string actionText = action();
  Error e = mapper(actionText, answer);
  // The mapped description may quote the answer's body, which a server can
  // make as large as it likes: only an excerpt of it goes on.
  if (std::optional<std::string> description = e.stringEntry(Error::kLocalizedDescriptionKey)) {
    // The size is in bytes, and a description of exactly kMaxTextExcerptBytes goes on unchanged.
    if (description->size() > kMaxTextExcerptBytes) {
      e.setEntry(Error::kLocalizedDescriptionKey, textExcerpt(*description));
    }
  }
  // Logged after the shortening, so the log line is bounded too, and before e is moved away.
  VTLogDebugObj(this, "%@ error: %@", actionText, e);
  setError(error, std::move(e));
  // Moved only now, since the mapper and the log lines above still read answer.
  if (response) *response = std::move(answer);
  return std::nullopt;
}

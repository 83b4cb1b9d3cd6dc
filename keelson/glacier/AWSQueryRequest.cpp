/*
 * Sends a signed form POST and turns the XML answer into a tree of plain values. execute builds
 * the body once and calls executeOnce until it succeeds or a retry is ruled out; executeOnce signs
 * a new connection each time and passes the answer to parseDocument or errorForAnswer. The error's
 * domain and its HTTP status and code entries carry the facts the retry decision rests on, so a
 * change in errorForAnswer can change what is retried.
 */
#include "keelson/glacier/AWSQueryRequest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

constexpr double kInitialPauseSeconds = 0.5;
constexpr double kMaxPauseSeconds = 5.0;

// Copies the tree recursively, as deep as the document nests. An element's own text pieces are
// joined without its children's: <a>x<b>y</b>z</a> gives "a" the text "xz" and a child "b" with
// "y".
void buildElement(xmlNode* node, AWSQueryElement* out) {
  out->name = node->name ? reinterpret_cast<const char*>(node->name) : "";
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      out->children.emplace_back();
      // The reference to the new child stays valid during the call, because the recursion adds
      // only to that child's own vector.
      buildElement(child, &out->children.back());
    } else if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
      out->text += reinterpret_cast<const char*>(child->content);
    }
  }
}

// Needed for throttling that arrives with a status outside 500-599, such as a 400 with the code
// "Throttling"; the status alone would not lead to a retry.
bool isThrottling(const std::string& code) {
  return code == "Throttling" || code == "ThrottlingException" || code == "RequestThrottled" ||
         code == "ServiceUnavailable" || code == "InternalError" || code == "InternalFailure";
}

}  // namespace

// The pointer leads into this element's vector, so it is good only while the element lives and its
// children are not changed.
const AWSQueryElement* AWSQueryElement::child(const std::string& childName) const {
  for (const AWSQueryElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

// An element that is present but empty gives "", which callers can tell from a missing one.
std::optional<std::string> AWSQueryElement::childText(const std::string& childName) const {
  const AWSQueryElement* c = child(childName);
  if (!c) return std::nullopt;
  return c->text;
}

// Adds itself before its descendants and does not clear `out`, so results of several calls can be
// gathered in one vector.
void AWSQueryElement::collect(const std::string& elementName, std::vector<const AWSQueryElement*>* out) const {
  if (name == elementName) out->push_back(this);
  for (const AWSQueryElement& c : children) c.collect(elementName, out);
}

AWSQueryRequest::AWSQueryRequest(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion,
                                 std::string serviceName, std::string errorDomain, std::string version)
    : gap_(std::move(gap)),
      awsRegion_(std::move(awsRegion)),
      serviceName_(std::move(serviceName)),
      errorDomain_(std::move(errorDomain)),
      version_(std::move(version)) {}

// Parameters keep the caller's order and repeated names are all sent. With one pair "A", "b c" and
// action "X" the body is Action=X&A=b%20c&Version=... with the version last.
std::string AWSQueryRequest::formBody(const std::string& action, const Parameters& parameters) const {
  std::string body = "Action=" + stringByEscapingURLCharacters(action);
  for (const auto& [name, value] : parameters) {
    body += "&" + stringByEscapingURLCharacters(name) + "=" + stringByEscapingURLCharacters(value);
  }
  body += "&Version=" + stringByEscapingURLCharacters(version_);
  return body;
}

std::optional<AWSQueryElement> AWSQueryRequest::parseDocument(const Data& data, const std::string& domain,
                                                              Error* error) {
  if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX)) {
    setError(error, Error(domain, -1, "empty or oversized XML answer"));
    return std::nullopt;
  }
  int code = 0;
  std::string message;
  xmlDocPtr doc = OutsideXML::readDocument(data.data(), data.size(), nullptr, &code, &message);
  if (!doc) {
    setError(error, Error::make(domain, -1, "error parsing XML answer: %@", message));
    return std::nullopt;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  AWSQueryElement element;
  // Everything is copied into strings before the document is freed, so the result holds no libxml2
  // pointers.
  if (root) buildElement(root, &element);
  xmlFreeDoc(doc);
  if (!root) {
    setError(error, Error(domain, -1, "XML answer without an element"));
    return std::nullopt;
  }
  return element;
}

Error AWSQueryRequest::errorForAnswer(const std::string& domain, const std::string& serviceName, int32_t status,
                                      const Data& body) {
  std::optional<std::string> code, message;
  // A body that does not parse is no failure here: the null error drops the parser's complaint and
  // the status alone decides. A 503 from "sqs" with an empty body becomes kErrorS3ServiceError
  // with the text "sqs error 503".
  if (std::optional<AWSQueryElement> doc = parseDocument(body, domain, nullptr)) {
    std::vector<const AWSQueryElement*> errors;
    // Searched at any depth, so the wrapper around the error element does not matter; the first
    // one found counts.
    doc->collect("Error", &errors);
    if (!errors.empty()) {
      code = errors[0]->childText("Code");
      message = errors[0]->childText("Message");
    }
    // The server's texts go on as bounded excerpts only.
    if (code) code = textExcerpt(*code);
    if (message) message = textExcerpt(*message);
  }
  int64_t errorCode = kErrorS3ServiceError;
  // The code is looked at before the 403 test, so a missing queue reported with status 400 or 403
  // still comes out as kErrorNotFound.
  if (status == 404 || (code && (code->find("NotFound") != std::string::npos ||
                                 code->find("NonExistentQueue") != std::string::npos))) {
    errorCode = kErrorNotFound;
  } else if (status == 403) {
    errorCode = kErrorForbidden;
  }
  Error error(domain, errorCode,
              message && !message->empty() ? *message : stringWithFormat("%@ error %d", serviceName, status));
  if (code) error.setEntry(kErrorKeyAmazonCode, *code);
  if (message) error.setEntry(kErrorKeyAmazonMessage, *message);
  error.setEntry(kErrorKeyHTTPStatusCode, static_cast<int64_t>(status));
  return error;
}

std::optional<AWSQueryElement> AWSQueryRequest::executeOnce(const URL& url, const Data& body, Error* error) const {
  std::unique_ptr<HTTPConnection> conn = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "POST", nullptr);
  // A 3xx answer therefore ends up in errorForAnswer like any other status outside 200-299.
  conn->setFollowsRedirects(false);
  const Date now = Date::now();
  // The connection's date and "x-amz-date" come from the same instant, because the signature's
  // timestamp has to match the header the service reads.
  conn->setDate(now);
  conn->setRequestHostHeader();
  conn->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
  conn->setRequestHeader("application/x-www-form-urlencoded; charset=utf-8", "Content-Type");
  // Comes last because signing works on the connection as it stands; a header added or changed
  // afterwards would not be covered by the signature.
  conn->setRequestHeader(gap_->authorizationForAWSRegion(awsRegion_, *conn, &body, serviceName_), "Authorization");
  std::optional<Data> answer = conn->executeRequestWithBody(&body, error);
  // With no answer at all the error is the connection's own, which lets execute tell it from an
  // error the service sent.
  if (!answer) return std::nullopt;
  const int32_t status = conn->responseCode();
  if (status >= 200 && status <= 299) return parseDocument(*answer, errorDomain_, error);
  setError(error, errorForAnswer(errorDomain_, serviceName_, status, *answer));
  return std::nullopt;
}

std::optional<AWSQueryElement> AWSQueryRequest::execute(const std::string& urlText, const std::string& action,
                                                        const Parameters& parameters, Error* error) const {
  std::optional<URL> url = URL::create(urlText);
  if (!url || url->host().empty()) {
    setError(error, Error::make(errorDomain_, -1, "invalid URL %@", urlText));
    return std::nullopt;
  }
  const std::string form = formBody(action, parameters);
  const Data body(form.begin(), form.end());
  double pause = kInitialPauseSeconds;
  RequestRetryLimit retryLimit;
  Error e;
  for (int attempt = 1;; ++attempt) {
    // A fresh value for each attempt, so that status or code entries of an earlier failure cannot
    // sway this decision.
    e = Error();
    if (std::optional<AWSQueryElement> answer = executeOnce(*url, body, &e)) return answer;
    bool retry = false;
    bool withPause = false;
    // An answer that was received but is not XML also has this domain, with code -1, and so is not
    // retried.
    if (e.domain() == errorDomain_) {
      const int64_t status = e.integerEntry(kErrorKeyHTTPStatusCode).value_or(0);
      if (e.code() == kErrorS3ServiceError &&
          ((status >= 500 && status <= 599) || isThrottling(e.stringEntry(kErrorKeyAmazonCode).value_or("")))) {
        retry = withPause = true;
      }
    } else if (GlacierRequest::isConnectionReset(e)) {
      retry = true;
    } else if (isTransientError(e)) {
      retry = withPause = true;
    }
    // The attempt that just failed is counted, so five attempts allow four retries.
    // RequestRetryLimit is asked last, only when a retry is otherwise due.
    if (!retry || attempt >= kMaxAttempts || !retryLimit.allowsRetry(serviceName_ + " " + action, e)) break;
    VTLogDetail("retrying %@ %@ %@: %@", serviceName_, action, url, e);
    if (withPause) {
      GlacierRequest::sleepFor(retryLimit.pauseWithinBound(pause));
      // Four paused retries ask for 0.5, 0.75, 1.125 and 1.6875 seconds, before pauseWithinBound
      // has its say. A connection reset does not lengthen the next pause.
      pause = std::min(kMaxPauseSeconds, pause * 1.5);
    }
  }
  VTLogError("%@ %@ %@: %@", serviceName_, action, url, e);
  setError(error, std::move(e));
  return std::nullopt;
}

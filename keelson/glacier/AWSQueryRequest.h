#pragma once
// One call of an AWS service that speaks the query protocol (the
// notification service "sns" and the queue service "sqs"): a POST of the
// form-encoded parameters ("Action", the call's parameters, "Version") to
// the service endpoint or a queue URL, signed with signature version 4 for
// the service's name, answered with an XML document.
//
// Errors: "<service>ErrorDomain" ("SNSErrorDomain", "SQSErrorDomain"):
// -2 for HTTP 404 or a "NotFound"/"NonExistentQueue" code, -12 for 403,
// otherwise -51002 with "HTTPStatusCode", "AmazonCode" and
// "AmazonMessage" from the error document; -1 for an answer that is not
// XML. Retries, at most kMaxAttempts attempts in one call and none past
// RequestRetryLimit's bound: 500-599 answers
// and throttling codes with a pause (0.5 s, growing by half, at most 5 s;
// GlacierRequest::sleepFor), connection resets at once, other transient
// errors with a pause. The "Authorization" header is never logged.
//
// Made per call, used by one thread.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

// One element of a query-protocol answer: its local name (namespace
// dropped), its own text and its child elements.
struct AWSQueryElement {
  std::string name;
  std::string text;
  std::vector<AWSQueryElement> children;

  // The first child of that name, or null.
  const AWSQueryElement* child(const std::string& childName) const;
  // The text of the first child of that name, or none.
  std::optional<std::string> childText(const std::string& childName) const;
  // Every element of that name at any depth below (and including) this
  // one, in document order.
  void collect(const std::string& elementName, std::vector<const AWSQueryElement*>* out) const;
};

class AWSQueryRequest {
 public:
  static constexpr int kMaxAttempts = 5;

  using Parameters = std::vector<std::pair<std::string, std::string>>;

  // `serviceName` is "sns" or "sqs"; `errorDomain` the client's domain.
  AWSQueryRequest(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion,
                  std::string serviceName, std::string errorDomain, std::string version);

  // Runs `action` with the parameters against `urlText`; the parsed answer
  // document's root element, or none with an error.
  std::optional<AWSQueryElement> execute(const std::string& urlText, const std::string& action,
                                         const Parameters& parameters, Error* error) const;

  // The form body: "Action=...&<parameters>&Version=...", every name and
  // value escaped to the unreserved characters.
  std::string formBody(const std::string& action, const Parameters& parameters) const;

  // The document's root element; none with `domain` -1 when the bytes are
  // not well-formed XML. Never loads anything from the network.
  static std::optional<AWSQueryElement> parseDocument(const Data& data, const std::string& domain, Error* error);
  // The error value of an answer with status `status` and body `body`.
  static Error errorForAnswer(const std::string& domain, const std::string& serviceName, int32_t status,
                              const Data& body);

 private:
  std::optional<AWSQueryElement> executeOnce(const URL& url, const Data& body, Error* error) const;

  const std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  const AWSRegion awsRegion_;
  const std::string serviceName_;
  const std::string errorDomain_;
  const std::string version_;
};

/*
 * Creates, configures, polls and deletes a queue through query requests. Creation goes to the
 * region's endpoint and yields the queue's URL; the later calls are sent to that URL, and each
 * first passes it through isOnEndpoint, since it came from an answer. The caller keeps the URL and
 * the ARN and hands them back, as nothing about a queue is stored here.
 */
#include "keelson/glacier/SQS.h"

#include <nlohmann/json.hpp>

#include "keelson/shared/URL.h"

namespace {

std::optional<std::string> requiredText(const std::optional<AWSQueryElement>& answer, const char* name,
                                        Error* error) {
  if (!answer) return std::nullopt;
  std::vector<const AWSQueryElement*> found;
  answer->collect(name, &found);
  // The first match decides, and an empty element is treated like a missing one, so callers need
  // no check for empty text.
  if (found.empty() || found[0]->text.empty()) {
    setError(error, Error::make(SQS::kErrorDomain, -1, "missing %@ in queue service answer", name));
    return std::nullopt;
  }
  return found[0]->text;
}

int effectivePort(const URL& url) {
  if (url.port()) return *url.port();
  return url.scheme() == "https" ? 443 : 80;
}

}  // namespace

SQS::SQS(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL)
    : awsRegion_(awsRegion), useSSL_(useSSL), request_(std::move(gap), std::move(awsRegion), "sqs", kErrorDomain, kVersion) {}

std::string SQS::endpoint() const { return awsRegion_.sqsEndpointWithSSL(useSSL_) + "/"; }

// Compares the parsed parts rather than a text prefix, because a host that merely begins with the
// endpoint's name would pass a prefix test. The path is left out of the comparison, since it is
// what tells one queue from another. A URL that does not parse or has no host is refused.
bool SQS::isOnEndpoint(const std::string& queueURL, Error* error) const {
  std::optional<URL> queue = URL::create(queueURL);
  std::optional<URL> service = URL::create(endpoint());
  if (queue && service && !queue->host().empty() && queue->scheme() == service->scheme() &&
      queue->host() == service->host() && effectivePort(*queue) == effectivePort(*service)) {
    return true;
  }
  setError(error, Error::make(kErrorDomain, -1, "queue URL %@ is not on the queue service endpoint", queueURL));
  return false;
}

std::optional<std::string> SQS::createQueueWithName(const std::string& name, Error* error) const {
  std::optional<std::string> url =
      requiredText(request_.execute(endpoint(), "CreateQueue", {{"QueueName", name}}, error), "QueueUrl", error);
  // Checked here as well as in the later calls, so a foreign URL is reported at creation and never
  // reaches the caller.
  if (!url || !isOnEndpoint(*url, error)) return std::nullopt;
  return url;
}

std::optional<std::string> SQS::queueArnForQueueURL(const std::string& queueURL, Error* error) const {
  if (!isOnEndpoint(queueURL, error)) return std::nullopt;
  std::optional<AWSQueryElement> answer =
      request_.execute(queueURL, "GetQueueAttributes", {{"AttributeName.1", "QueueArn"}}, error);
  if (!answer) return std::nullopt;
  std::vector<const AWSQueryElement*> attributes;
  answer->collect("Attribute", &attributes);
  // Attributes arrive as Name and Value pairs, so the value counts only when the Name beside it is
  // "QueueArn"; other attributes and empty values are passed over.
  for (const AWSQueryElement* attribute : attributes) {
    std::optional<std::string> value = attribute->childText("Value");
    if (attribute->childText("Name") == std::optional<std::string>("QueueArn") && value && !value->empty()) {
      return value;
    }
  }
  setError(error, Error(kErrorDomain, -1, "missing QueueArn in queue service answer"));
  return std::nullopt;
}

std::string SQS::sendMessagePolicy(const std::string& queueArn, const std::string& sourceArn) {
  nlohmann::json statement = {
      {"Sid", "AllowTopicToSendMessage"},
      {"Effect", "Allow"},
      {"Principal", {{"Service", "sns.amazonaws.com"}}},
      {"Action", "sqs:SendMessage"},
      {"Resource", queueArn},
      {"Condition", {{"ArnEquals", {{"aws:SourceArn", sourceArn}}}}},
  };
  nlohmann::json policy = {{"Version", "2012-10-17"}, {"Statement", nlohmann::json::array({statement})}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw out of a method that reports failure through Error.
  return policy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool SQS::setSendMessagePermissionToQueueURL(const std::string& queueURL, const std::string& queueArn,
                                             const std::string& sourceArn, Error* error) const {
  if (!isOnEndpoint(queueURL, error)) return false;
  return request_
      .execute(queueURL, "SetQueueAttributes",
               {{"Attribute.1.Name", "Policy"}, {"Attribute.1.Value", sendMessagePolicy(queueArn, sourceArn)}}, error)
      .has_value();
}

// A child element that is missing gives an empty text and the message is still kept, so the number
// of messages matches the answer even when one is incomplete.
SQSReceiveMessageResponse SQS::messagesOfAnswer(const AWSQueryElement& answer) {
  SQSReceiveMessageResponse response;
  std::vector<const AWSQueryElement*> messages;
  answer.collect("Message", &messages);
  for (const AWSQueryElement* m : messages) {
    response.messages.push_back(
        {m->childText("MessageId").value_or(""), m->childText("ReceiptHandle").value_or(""),
         m->childText("Body").value_or("")});
  }
  return response;
}

// No messages waiting is a success with an empty list; only a refused URL or a failed request
// gives no value, so callers must tell the two apart.
std::optional<SQSReceiveMessageResponse> SQS::receiveMessagesForQueueURL(const std::string& queueURL,
                                                                         int32_t maxMessages, Error* error) const {
  if (!isOnEndpoint(queueURL, error)) return std::nullopt;
  std::optional<AWSQueryElement> answer = request_.execute(
      queueURL, "ReceiveMessage", {{"MaxNumberOfMessages", std::to_string(maxMessages)}}, error);
  if (!answer) return std::nullopt;
  return messagesOfAnswer(*answer);
}

bool SQS::deleteQueue(const std::string& queueURL, Error* error) const {
  if (!isOnEndpoint(queueURL, error)) return false;
  return request_.execute(queueURL, "DeleteQueue", {}, error).has_value();
}

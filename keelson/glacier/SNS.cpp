/*
 * Turns each topic call into one query request to the region's endpoint and reduces the answer to
 * the single value the caller needs. An answer that lacks this value, or has it empty, counts as a
 * failure, so an ARN that is returned has text in it. Deleting needs no value and succeeds as soon
 * as there is an answer.
 */
#include "keelson/glacier/SNS.h"

namespace {

std::optional<std::string> requiredText(const std::optional<AWSQueryElement>& answer, const char* name,
                                        Error* error) {
  // The request was handed the same error, so its own report is passed on and not replaced by
  // "missing".
  if (!answer) return std::nullopt;
  std::vector<const AWSQueryElement*> found;
  answer->collect(name, &found);
  if (found.empty() || found[0]->text.empty()) {
    setError(error, Error::make(SNS::kErrorDomain, -1, "missing %@ in notification service answer", name));
    return std::nullopt;
  }
  return found[0]->text;
}

}  // namespace

SNS::SNS(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL)
    : awsRegion_(awsRegion), useSSL_(useSSL), request_(std::move(gap), std::move(awsRegion), "sns", kErrorDomain, kVersion) {}

std::string SNS::endpoint() const { return awsRegion_.snsEndpointWithSSL(useSSL_) + "/"; }

std::optional<std::string> SNS::createTopic(const std::string& name, Error* error) const {
  return requiredText(request_.execute(endpoint(), "CreateTopic", {{"Name", name}}, error), "TopicArn", error);
}

std::optional<std::string> SNS::subscribeQueueArn(const std::string& queueArn, const std::string& topicArn,
                                                  Error* error) const {
  return requiredText(request_.execute(endpoint(), "Subscribe",
                                       {{"TopicArn", topicArn}, {"Protocol", "sqs"}, {"Endpoint", queueArn}}, error),
                      "SubscriptionArn", error);
}

bool SNS::deleteTopicWithArn(const std::string& topicArn, Error* error) const {
  return request_.execute(endpoint(), "DeleteTopic", {{"TopicArn", topicArn}}, error).has_value();
}

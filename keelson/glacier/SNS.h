#pragma once
// A small client of the notification service ("sns", query protocol,
// version 2010-03-31) for what the vault deleter needs: make a topic,
// subscribe a queue to it, delete it. The endpoint is the region's
// (AWSRegion::snsEndpointWithSSL: "AWS_HOST" + "/aws/sns" when set) with
// the path "/". Errors: "SNSErrorDomain" (AWSQueryRequest.h); an answer
// without the expected element is -1. Immutable: any thread.
#include <memory>
#include <optional>
#include <string>

#include "keelson/glacier/AWSQueryRequest.h"

class SNS {
 public:
  static constexpr const char* kErrorDomain = "SNSErrorDomain";
  static constexpr const char* kVersion = "2010-03-31";

  SNS(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL);

  // The new (or existing, the service answers alike) topic's ARN.
  std::optional<std::string> createTopic(const std::string& name, Error* error) const;
  // The subscription's ARN (the protocol is "sqs", the endpoint the queue's
  // ARN); never empty.
  std::optional<std::string> subscribeQueueArn(const std::string& queueArn, const std::string& topicArn,
                                               Error* error) const;
  bool deleteTopicWithArn(const std::string& topicArn, Error* error) const;

 private:
  std::string endpoint() const;

  const AWSRegion awsRegion_;
  const bool useSSL_;
  const AWSQueryRequest request_;
};

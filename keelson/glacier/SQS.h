#pragma once
// A small client of the queue service ("sqs", query protocol, version
// 2012-11-05) for what the vault deleter needs: make a queue, read its
// ARN, let one notification topic send to it, receive messages, delete it.
// Queue calls go to the queue's URL; the service names it in its answer
// to CreateQueue, and a URL that is not on the service endpoint's scheme,
// host and port is refused (-1), so that no signed request is sent to a
// server the answer names.
//
// Errors: "SQSErrorDomain" (AWSQueryRequest.h); an answer without the
// expected element is -1. Immutable: any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/glacier/AWSQueryRequest.h"

struct SQSMessage {
  std::string messageId;
  std::string receiptHandle;
  std::string body;
};

struct SQSReceiveMessageResponse {
  std::vector<SQSMessage> messages;  // empty when none is waiting
};

class SQS {
 public:
  static constexpr const char* kErrorDomain = "SQSErrorDomain";
  static constexpr const char* kVersion = "2012-11-05";

  SQS(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL);

  std::optional<std::string> createQueueWithName(const std::string& name, Error* error) const;
  std::optional<std::string> queueArnForQueueURL(const std::string& queueURL, Error* error) const;
  // Sets the queue's policy to one statement: the notification service may
  // "sqs:SendMessage" to this queue when the source is `sourceArn`.
  bool setSendMessagePermissionToQueueURL(const std::string& queueURL, const std::string& queueArn,
                                          const std::string& sourceArn, Error* error) const;
  std::optional<SQSReceiveMessageResponse> receiveMessagesForQueueURL(const std::string& queueURL,
                                                                      int32_t maxMessages, Error* error) const;
  bool deleteQueue(const std::string& queueURL, Error* error) const;

  // The policy document setSendMessagePermissionToQueueURL sends.
  static std::string sendMessagePolicy(const std::string& queueArn, const std::string& sourceArn);
  // The messages of a ReceiveMessage answer.
  static SQSReceiveMessageResponse messagesOfAnswer(const AWSQueryElement& answer);

 private:
  std::string endpoint() const;
  bool isOnEndpoint(const std::string& queueURL, Error* error) const;

  const AWSRegion awsRegion_;
  const bool useSSL_;
  const AWSQueryRequest request_;
};

// The notification and queue clients' readers of XML answers for any body:
// the document reader, the error answer (first byte picks the status) and
// the received messages. None may crash; every error answer is an error of
// the client's domain.
#include "keelson/glacier/AWSQueryRequest.h"
#include "keelson/glacier/SQS.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int32_t kStatus[] = {400, 403, 404, 500, 503, 200, 301, 429};
  const Data body = fuzzsupport::bytes(data + 1, size - 1);
  Error error;
  if (std::optional<AWSQueryElement> doc = AWSQueryRequest::parseDocument(body, SQS::kErrorDomain, &error)) {
    SQSReceiveMessageResponse messages = SQS::messagesOfAnswer(*doc);
    for (const SQSMessage& m : messages.messages) (void)m.body.size();
    std::vector<const AWSQueryElement*> arns;
    doc->collect("TopicArn", &arns);
  }
  Error e = AWSQueryRequest::errorForAnswer(SQS::kErrorDomain, "sqs", kStatus[data[0] & 7], body);
  FUZZ_CHECK(e.domain() == SQS::kErrorDomain);
  (void)e.fullDescription();
  return 0;
}

// The notification and queue services' XML answers are read without
// entities: an answer with an internal DTD subset is refused before
// anything is expanded, an error document's texts are kept as bounded
// excerpts, and a plain answer reads as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "keelson/glacier/AWSQueryRequest.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

}  // namespace

TEST(AWSQueryAnswerTest, APlainAnswerReadsAndAnEntityBombIsRefused) {
  Error error;
  std::optional<AWSQueryElement> plain = AWSQueryRequest::parseDocument(
      bytesOf("<CreateTopicResponse><CreateTopicResult><TopicArn>arn:a&amp;b</TopicArn></CreateTopicResult>"
              "</CreateTopicResponse>"),
      "SNSErrorDomain", &error);
  ASSERT_TRUE(plain) << error.fullDescription();
  std::vector<const AWSQueryElement*> arns;
  plain->collect("TopicArn", &arns);
  ASSERT_EQ(arns.size(), 1u);
  EXPECT_EQ(arns[0]->text, "arn:a&b");

  std::string refs;
  for (int i = 0; i < 12000; ++i) refs += "&e;";
  const std::string bomb = "<!DOCTYPE r [<!ENTITY e \"" + std::string(50000, 'x') + "\">]><r><TopicArn>" + refs +
                           "</TopicArn></r>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AWSQueryRequest::parseDocument(bytesOf(bomb), "SNSErrorDomain", &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.domain(), "SNSErrorDomain");
  EXPECT_NE(error.description().find(OutsideXML::kRefusalMessage), std::string::npos) << error.description();
}

TEST(AWSQueryAnswerTest, AnErrorDocumentKeepsBoundedExcerptsOfItsTexts) {
  const std::string huge(3 * 1024 * 1024, 'm');
  const Error error = AWSQueryRequest::errorForAnswer(
      "SQSErrorDomain", "SQS", 400,
      bytesOf("<ErrorResponse><Error><Code>Throttling</Code><Message>" + huge + "</Message></Error></ErrorResponse>"));
  EXPECT_EQ(error.stringEntry("AmazonCode"), std::optional<std::string>("Throttling"));
  EXPECT_LE(error.description().size(), kMaxTextExcerptBytes);
  EXPECT_EQ(error.description().substr(0, 100), huge.substr(0, 100));
}

// S3 answers are read without entities: a listing whose internal DTD
// subset defines one entity of 50,000 characters and refers to it 12,000
// times (88 KiB, 600 MB expanded) is refused by the document reader and by
// the event reader, fast and within a few MiB, and an answer without a
// DOCTYPE reads as before.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "keelson/plist/OutsideXML.h"
#include "keelson/s3/S3XMLDocument.h"
#include "keelson/s3/S3XMLEventReader.h"

namespace {

// Feeds the same listing text to S3XMLDocument and S3XMLEventReader and compares what comes out.
// One collector type serves both, through a walk of the finished document or through events during
// the read, so their keys can be compared directly. Accepted input must yield the decoded key,
// while refused input must yield OutsideXML::kRefusalMessage, which tells a refusal on purpose
// from an ordinary parse failure.
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

std::string listing(const std::string& doctype, const std::string& key) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
         "<IsTruncated>false</IsTruncated><Contents><Key>" + key + "</Key><Size>1</Size></Contents>"
         "</ListBucketResult>";
}

// Each reference takes three characters, so 36,000 for the references plus 50,000 for the value
// stay under the 100 KiB the test asserts.
std::string bombListing() {
  std::string refs;
  for (int i = 0; i < 12000; ++i) refs += "&e;";
  return listing("<!DOCTYPE ListBucketResult [\n<!ENTITY e \"" + std::string(50000, 'x') + "\">\n]>\n", refs);
}

// On Linux ru_maxrss is the process's peak in KiB and does not fall when memory is freed, so a
// short-lived expansion still shows in a later reading.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each override satisfies both base interfaces. Text is appended because a reader may deliver one
// element's characters in pieces, and every start tag clears what earlier elements left, such as
// the "b" of Name.
struct KeyCollector : S3XMLEventReader::Handler, S3XMLDocument::EventHandler {
  std::string current, key;
  void didStartElement(const std::string&) override { current.clear(); }
  void foundCharacters(const std::string& text) override { current += text; }
  void didEndElement(const std::string& name) override {
    if (name == "Key") key = current;
  }
};

}  // namespace

TEST(S3XMLEntitiesTest, AnAnswerWithoutADoctypeReadsAsBefore) {
  // Both references work without a DTD: &amp; is predefined in XML, and &#x263A; is a character
  // number, encoded in UTF-8 as E2 98 BA.
  const Data answer = bytesOf(listing("", "a&amp;b &#x263A;"));
  Error error;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(answer, &error);
  ASSERT_TRUE(doc) << error.fullDescription();
  KeyCollector fromDocument;
  doc->walk(fromDocument);
  EXPECT_EQ(fromDocument.key, "a&b \xE2\x98\xBA");
  KeyCollector fromEvents;
  ASSERT_TRUE(S3XMLEventReader::read(answer, fromEvents, &error)) << error.fullDescription();
  EXPECT_EQ(fromEvents.key, "a&b \xE2\x98\xBA");
}

TEST(S3XMLEntitiesTest, AnEntityBombIsRefusedByBothReadersFastAndSmall) {
  const Data bomb = bytesOf(bombListing());
  ASSERT_LT(bomb.size(), 100u * 1024);
  // Read after the bomb is built, so its own buffers are not counted as the readers' growth.
  const long before = peakResidentKiB();
  const auto start = std::chrono::steady_clock::now();

  Error documentError;
  EXPECT_FALSE(S3XMLDocument::create(bomb, &documentError));
  EXPECT_EQ(documentError.description(), OutsideXML::kRefusalMessage);

  KeyCollector handler;
  Error eventError;
  EXPECT_FALSE(S3XMLEventReader::read(bomb, handler, &eventError));
  EXPECT_EQ(eventError.domain(), S3XMLEventReader::kErrorDomain);
  EXPECT_EQ(eventError.description(), OutsideXML::kRefusalMessage);
  // Still empty, so no Key element with text was completed before the refusal.
  EXPECT_TRUE(handler.key.empty());

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(peakResidentKiB() - before, 64L * 1024);
}

TEST(S3XMLEntitiesTest, AnyInternalSubsetOrUnknownEntityIsRefusedByTheEventReader) {
  // The first and third cases use a plain key, so the declaration alone must cause the refusal.
  // The last has no internal subset and leaves e undeclared.
  const std::string cases[] = {
      listing("<!DOCTYPE ListBucketResult [<!ENTITY e \"v\">]>", "k"),
      listing("<!DOCTYPE ListBucketResult [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>", "&e;"),
      listing("<!DOCTYPE ListBucketResult [<!ELEMENT Key ANY>]>", "k"),
      listing("<!DOCTYPE ListBucketResult SYSTEM \"http://127.0.0.1:1/x.dtd\">", "&e;"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    KeyCollector handler;
    Error error;
    EXPECT_FALSE(S3XMLEventReader::read(bytesOf(text), handler, &error));
    EXPECT_EQ(error.description(), OutsideXML::kRefusalMessage);
    EXPECT_FALSE(S3XMLDocument::create(bytesOf(text), &error));
  }
}

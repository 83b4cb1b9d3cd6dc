// The bucket extras on their own and against a scripted loopback S3 fake:
// lifecycle documents both ways, the multi-object delete result, object
// metadata records in both forms, and the parallel lister's prefixes,
// merging and failure.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/s3/LifecycleConfiguration.h"
#include "keelson/s3/LifecycleConfigurationParser.h"
#include "keelson/s3/S3MultiDeleteResponse.h"
#include "keelson/s3/S3ObjectMetadata.h"
#include "keelson/s3/S3ObjectsLister.h"
#include "keelson/s3/S3Receiver.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/shared/ThreadStart.h"

namespace {

// Each call builds a new rule, so two results have equal content but are different objects. That
// is why the tests below compare the XML text and not the pointers.
std::shared_ptr<const LifecycleRule> glacierRule() {
  return std::make_shared<LifecycleRule>("rule1", "glacier/", "Enabled",
                                         std::vector<LifecycleTransition>{LifecycleTransition("GLACIER", 30)});
}

// Turns the text into bytes and hands back the parser's result. A caller that only wants to know
// whether parsing worked may leave the error out.
std::optional<LifecycleConfiguration> parse(const std::string& xml, Error* error = nullptr) {
  return LifecycleConfiguration::createWithData(dataOf(xml), error);
}

}  // namespace

TEST(Lifecycle, WrittenAsTheServiceDocument) {
  EXPECT_EQ(glacierRule()->toXML(),
            "<Rule><ID>rule1</ID><Prefix>glacier/</Prefix><Status>Enabled</Status><Transition><Days>30</Days>"
            "<StorageClass>GLACIER</StorageClass></Transition></Rule>");
  // A configuration without rules still writes an opening and a closing tag, not a self-closing
  // one.
  EXPECT_EQ(LifecycleConfiguration().toXML(), "<LifecycleConfiguration></LifecycleConfiguration>");
  LifecycleConfiguration config;
  config.addRule(glacierRule());
  EXPECT_EQ(config.toXML(), "<LifecycleConfiguration>" + glacierRule()->toXML() + "</LifecycleConfiguration>");
  EXPECT_EQ(LifecycleTransition("GLACIER", 30).description(), "<LifecycleTransition storageclass=GLACIER days=30>");

  // Values cannot change the document: they are escaped, and read back as
  // they were.
  LifecycleConfiguration odd;
  // The ID and the storage class contain closing tags that would end their elements early if
  // written raw. The prefix holds the five characters for which XML predefines entities:
  // ampersand, both angle brackets and both quotes.
  odd.addRule(std::make_shared<LifecycleRule>(
      "a</ID><Status>Disabled", "x&y<z>'\"", "Enabled",
      std::vector<LifecycleTransition>{LifecycleTransition("GLACIER</StorageClass>", 1)}));
  EXPECT_EQ(odd.rules()[0]->toXML(),
            "<Rule><ID>a&lt;/ID&gt;&lt;Status&gt;Disabled</ID><Prefix>x&amp;y&lt;z&gt;&apos;&quot;</Prefix>"
            "<Status>Enabled</Status><Transition><Days>1</Days><StorageClass>GLACIER&lt;/StorageClass&gt;"
            "</StorageClass></Transition></Rule>");
  Error error;
  // The round trip proves that escaping loses nothing: the parser has to undo every entity that
  // toXML wrote, so the values read back must match the ones put in above.
  std::optional<LifecycleConfiguration> back = parse(odd.toXML(), &error);
  ASSERT_TRUE(back) << error.fullDescription();
  ASSERT_EQ(back->rules().size(), 1u);
  EXPECT_EQ(back->rules()[0]->ruleId(), "a</ID><Status>Disabled");
  EXPECT_EQ(back->rules()[0]->prefix(), "x&y<z>'\"");
  EXPECT_EQ(back->rules()[0]->status(), "Enabled");
  EXPECT_EQ(back->rules()[0]->transitions()[0].storageClass(), "GLACIER</StorageClass>");
}

TEST(Lifecycle, ReadFromTheServiceDocument) {
  // The document mixes regular and odd input: a day count with a space and a plus sign, one with a
  // letter behind it, an Expiration with its own Days, a rule without ID, and transitions that
  // lack Days or StorageClass.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Rule><ID>first</ID><Prefix>a/</Prefix><Status>Enabled</Status>"
      "<Transition><Days> +7</Days><StorageClass>STANDARD_IA</StorageClass></Transition>"
      "<Transition><Days>30x</Days><StorageClass>GLACIER</StorageClass></Transition>"
      "<Expiration><Days>400</Days></Expiration></Rule>"
      "<Rule><Prefix>b/</Prefix><Status>Disabled</Status>"
      "<Transition><StorageClass>DEEP_ARCHIVE</StorageClass></Transition>"
      "<Transition><Days>90</Days></Transition></Rule>"
      "</LifecycleConfiguration>";
  Error error;
  std::optional<LifecycleConfiguration> config = parse(xml, &error);
  ASSERT_TRUE(config) << error.fullDescription();
  ASSERT_EQ(config->rules().size(), 2u);
  // Both references point into rules that the configuration holds by shared pointer. The first
  // rule is removed further down, so a must not be read after that point.
  const LifecycleRule& a = *config->rules()[0];
  const LifecycleRule& b = *config->rules()[1];
  EXPECT_EQ(a.ruleId(), "first");
  ASSERT_EQ(a.transitions().size(), 2u);
  // The leading space and the plus sign are skipped, so " +7" reads as 7.
  EXPECT_EQ(a.transitions()[0].days(), 7u);
  EXPECT_EQ(a.transitions()[1].days(), 30u);  // reading stops at the "x"
  EXPECT_EQ(a.transitions()[1].storageClass(), "GLACIER");
  // The second rule has no ID of its own; its first transition no Days,
  // its second no StorageClass.
  EXPECT_EQ(b.ruleId(), "first");
  EXPECT_EQ(b.prefix(), "b/");
  EXPECT_EQ(b.status(), "Disabled");
  ASSERT_EQ(b.transitions().size(), 2u);
  // Days carries over from the last transition read, the "30x" of the first rule. The 400 inside
  // Expiration does not replace it, although that element stands between the two transitions.
  EXPECT_EQ(b.transitions()[0].days(), 30u);
  EXPECT_EQ(b.transitions()[0].storageClass(), "DEEP_ARCHIVE");
  EXPECT_EQ(b.transitions()[1].days(), 90u);
  // Unlike the ID and the days, a storage class does not carry over: the DEEP_ARCHIVE of the
  // transition before must not show up here.
  EXPECT_FALSE(b.transitions()[1].storageClass());

  // The lookup compares the whole prefix and returns the stored object itself, so "b" does not
  // find the rule for "b/".
  EXPECT_EQ(config->ruleWithPrefix("b/"), config->rules()[1]);
  EXPECT_FALSE(config->ruleWithPrefix("b"));
  // A copy with the same content but another address. Removal goes by identity, so passing the
  // copy leaves both rules in place.
  std::shared_ptr<const LifecycleRule> equalButOther = std::make_shared<LifecycleRule>(*config->rules()[0]);
  config->removeRule(equalButOther);
  EXPECT_EQ(config->rules().size(), 2u);
  // Passing the stored pointer does remove the rule, and the one for "b/" moves up to index 0.
  config->removeRule(config->rules()[0]);
  ASSERT_EQ(config->rules().size(), 1u);
  EXPECT_EQ(config->rules()[0]->prefix(), "b/");

  // An empty document, one that ends with elements still open, and plain text all fail as a whole:
  // no partial configuration comes back, even where a Rule had already begun.
  for (const char* bad : {"", "<LifecycleConfiguration><Rule>", "not xml"}) {
    EXPECT_FALSE(parse(bad, &error)) << bad;
    EXPECT_EQ(error.domain(), "NSXMLParserErrorDomain") << bad;
    EXPECT_NE(error.code(), 0) << bad;
  }
  // Leading spaces and a sign are accepted and reading stops at the first other character, so "
  // -12abc" gives -12. Text without digits gives 0, and a number too large for 32 bits is held at
  // INT32_MAX instead of wrapping.
  EXPECT_EQ(LifecycleConfigurationParser::int32Value("  -12abc"), -12);
  EXPECT_EQ(LifecycleConfigurationParser::int32Value("abc"), 0);
  EXPECT_EQ(LifecycleConfigurationParser::int32Value("99999999999"), INT32_MAX);
}

TEST(MultiDeleteResponse, KeepsTheCodesOfTheFailedKeys) {
  // Each row pairs a result document with the map from failed key to error code that it must
  // yield. Deleted entries leave no trace in the map, and neither does an error with no key and no
  // code. In the carry-over row, b has no Code of its own and takes InternalError from a. In the
  // broken row, a stays because its Error element was complete, while b is cut off before its end.
  struct Row {
    const char* name;
    std::string xml;
    std::map<std::string, std::string> expected;
  } rows[] = {
      {"one error, one deleted",
       "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Deleted><Key>gone</Key></Deleted>"
       "<Error><Key>k</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>",
       {{"k", "AccessDenied"}}},
      {"an error without key or code",
       "<DeleteResult><Error><Message>odd</Message></Error></DeleteResult>", {}},
      {"texts carry over to the next error",
       "<DeleteResult><Error><Key>a</Key><Code>InternalError</Code></Error><Error><Key>b</Key></Error>"
       "</DeleteResult>",
       {{"a", "InternalError"}, {"b", "InternalError"}}},
      {"a broken document keeps what came before",
       "<DeleteResult><Error><Key>a</Key><Code>C</Code></Error><Error><Key>b</Ke", {{"a", "C"}}},
      {"not XML", "garbage", {}},
  };
  // The response is built straight from the bytes and has no error to check, so a document that
  // cannot be parsed shows only as a map with fewer entries or none.
  for (const Row& row : rows) {
    EXPECT_EQ(S3MultiDeleteResponse(dataOf(row.xml)).errorCodesByPath(), row.expected) << row.name;
  }
}

TEST(ObjectMetadata, FromAListingEntryAndThroughAStream) {
  // Four entries, told apart by their place: a regular one, one with an unreadable size and two
  // storage classes, one without Key, and one whose date is not in the ISO form.
  const std::string xml =
      "<ListBucketResult><Contents><Key>dir/a b</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
      "<Size>1234</Size></Contents>"
      "<Contents><Key>k</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>x</Size>"
      "<StorageClass>GLACIER</StorageClass><StorageClass>OTHER</StorageClass></Contents>"
      "<Contents><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>1</Size></Contents>"
      "<Contents><Key>k</Key><LastModified>12 Oct 2009</LastModified><Size>1</Size></Contents>"
      "</ListBucketResult>";
  Error error;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(dataOf(xml), &error);
  ASSERT_TRUE(doc);
  std::vector<S3XMLDocument::Node> nodes = *doc->nodesForXPath("//ListBucketResult/Contents", &error);
  ASSERT_EQ(nodes.size(), 4u);
  std::optional<S3ObjectMetadata> a = S3ObjectMetadata::createWithS3BucketName("bucket", nodes[0], &error);
  ASSERT_TRUE(a) << error.fullDescription();
  // The path is put together from the bucket name and the key, with a slash before each. The space
  // in the key stays as it is, with no percent-escape.
  EXPECT_EQ(a->path(), "/bucket/dir/a b");
  // The expected date is in seconds since 1970: 1255369830 is 17:50:30 UTC on 12 October 2009.
  EXPECT_EQ(a->lastModified(), std::optional<Date>(Date(1255369830)));
  EXPECT_EQ(a->size(), 1234);
  // The entry names no storage class, so this value is the default and not something read from the
  // document.
  EXPECT_EQ(a->storageClass(), "STANDARD");
  EXPECT_FALSE(a->itemId());
  std::optional<S3ObjectMetadata> k = S3ObjectMetadata::createWithS3BucketName("bucket", nodes[1], &error);
  ASSERT_TRUE(k);
  // A size without digits counts as 0 and does not fail the entry. Of two StorageClass elements
  // the first one counts.
  EXPECT_EQ(k->size(), 0);
  EXPECT_EQ(k->storageClass(), "GLACIER");
  // A missing key or an unreadable date, unlike a bad size, rejects the entry. The two cases
  // differ in their error code, as the next checks show.
  EXPECT_FALSE(S3ObjectMetadata::createWithS3BucketName("bucket", nodes[2], &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "listing entry without Key");
  EXPECT_FALSE(S3ObjectMetadata::createWithS3BucketName("bucket", nodes[3], &error));
  EXPECT_EQ(error.code(), -51003);

  // The stream form: a record without itemId ends with one zero byte.
  Data bytes;
  {
    // Two records go out back to back with nothing between them. The explicit flush moves what is
    // still buffered into bytes, which is read only after this block has ended the stream.
    BufferedOutputStream out(&bytes);
    ASSERT_TRUE(a->writeToBufferedOutputStream(out, &error)) << error.fullDescription();
    // The second record has what the first lacks: an itemId, a negative size and a date with a
    // fraction of a second, all of which must survive the trip.
    S3ObjectMetadata withId("/b/k", Date(1.5), -3, "GLACIER", std::string("id-1"));
    ASSERT_TRUE(withId.writeToBufferedOutputStream(out, &error));
    ASSERT_TRUE(out.flush(&error));
  }
  // The sum is 59 bytes. A leading byte, an 8-byte length and the 15 bytes of the path make 24,
  // the date takes 1 + 8, the size 8, the storage class 1 + 8 and the 8 letters of STANDARD, and
  // the last byte is the zero for the absent itemId.
  const size_t firstLength = 1 + 8 + 15 + 1 + 8 + 8 + 1 + 8 + 8 + 1;
  ASSERT_GT(bytes.size(), firstLength);
  EXPECT_EQ(bytes[firstLength - 1], 0);
  // The path text starts after 1 + 8 bytes and runs for 15, so it fills offsets 9 to 23 with no
  // terminator.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.begin() + 24), dataOf("/bucket/dir/a b"));
  // Both records are read from this one stream. The second read starts where the first stopped, so
  // taking a byte too many or too few for the first record would spoil the second.
  BufferedInputStream in(std::make_shared<DataInputStream>(bytes, "records"));
  std::optional<S3ObjectMetadata> readA = S3ObjectMetadata::createFromBufferedInputStream(in, &error);
  ASSERT_TRUE(readA) << error.fullDescription();
  EXPECT_EQ(readA->path(), a->path());
  EXPECT_EQ(readA->lastModified(), a->lastModified());
  EXPECT_EQ(readA->size(), 1234);
  EXPECT_EQ(readA->storageClass(), "STANDARD");
  EXPECT_FALSE(readA->itemId());
  std::optional<S3ObjectMetadata> readB = S3ObjectMetadata::createFromBufferedInputStream(in, &error);
  ASSERT_TRUE(readB) << error.fullDescription();
  EXPECT_EQ(readB->itemId(), "id-1");
  EXPECT_EQ(readB->size(), -3);
  EXPECT_EQ(readB->lastModified(), std::optional<Date>(Date(1.5)));
  // Every cut short of the whole first record fails.
  for (size_t cut = 0; cut < firstLength; ++cut) {
    // The cuts run from 0 to 58 bytes, so an empty stream must fail as well, and so must a record
    // that lacks just its final zero byte.
    BufferedInputStream shortIn(std::make_shared<DataInputStream>(Data(bytes.begin(), bytes.begin() + cut), "cut"));
    EXPECT_FALSE(S3ObjectMetadata::createFromBufferedInputStream(shortIn, &error)) << cut;
  }

  PathReceiver paths;
  S3ObjectReceiver objects;
  // The list type is spelled out because the two addresses have different types, and a plain
  // braced list could not be deduced as a list of base pointers.
  for (S3Receiver* receiver : std::initializer_list<S3Receiver*>{&paths, &objects}) {
    EXPECT_TRUE(receiver->receiveS3ObjectMetadata(*a, &error));
    EXPECT_TRUE(receiver->receiveS3ObjectMetadata(*k, &error));
  }
  // The one receiver keeps just the paths, in order of arrival; the other keeps the records
  // themselves.
  EXPECT_EQ(paths.paths(), (std::vector<std::string>{"/bucket/dir/a b", "/bucket/k"}));
  EXPECT_EQ(objects.objects().size(), 2u);
  EXPECT_NE(a->description().find("<S3ObjectMetadata:           STANDARD; mod 2009-10-"), std::string::npos);
  EXPECT_NE(a->description().find(";         1234 bytes; /bucket/dir/a b"), std::string::npos);
}

namespace {

// Builds a single-page listing: IsTruncated is false, so there is no further page to ask for. Keys
// go in unescaped and therefore must not contain XML markup characters.
std::string listing(const std::vector<std::string>& keys) {
  std::string body = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>";
  for (const std::string& key : keys) {
    body += "<Contents><Key>" + key + "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><Size>3</Size>"
            "</Contents>";
  }
  return body + "</ListBucketResult>";
}

// The prefix a listing request asks for ("prefix=" up to the next "&").
std::string prefixOf(const std::string& target) {
  // The 7 is the length of "prefix=", which the target has to contain. If no "&" follows, find
  // returns npos and the count becomes larger than the rest of the text, so substr runs to the
  // end. The value stays percent-encoded.
  size_t start = target.find("prefix=") + 7;
  return target.substr(start, target.find('&', start) - start);
}

}  // namespace

TEST(ObjectsLister, ListsAll256PrefixesOnSixThreads) {
  TestHome home;
  RecordingSleeper sleeper;
  // The handler runs for several connections at once, so both counters are atomic: the requests in
  // progress now, and the highest number seen so far.
  std::atomic<int> concurrent{0}, most{0};
  TestHTTPServer server([&](TestHTTPExchange& x) {
    int now = ++concurrent;
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop tests again:
    // with now at 4, another thread storing 3 leads to a new try, while one storing 5 ends the
    // loop.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holding each request for a moment makes the workers overlap; with instant answers the
    // maximum could stay at 1.
    x.pause(0.005);
    const std::string prefix = prefixOf(x.request().target);  // "objs%2F3a"
    const std::string hex = prefix.substr(prefix.size() - 2);
    std::vector<std::string> keys;
    if (hex == "3a" || hex == "c1") keys.push_back("objs/" + hex + "/same");
    if (hex == "07") keys = {"objs/07aa", "objs/07bb"};
    if (hex == "7f") {
      // The count goes down before the answer goes out, here and on the normal path. A worker may
      // send its next request as soon as it has the answer, and would otherwise be counted twice.
      --concurrent;
      x.respond(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
      return;
    }
    --concurrent;
    x.respond(200, listing(keys));
  });
  // The 256 prefixes come from putting two lowercase hex digits, 00 to ff, behind the given path,
  // so together they cover keys that go on with such digits.
  S3ObjectsLister lister(testProvider(4), "127.0.0.1", server.port(), false, "/b/objs/", nullptr);
  std::vector<std::string> prefixes = lister.prefixes();
  ASSERT_EQ(prefixes.size(), 256u);
  EXPECT_EQ(prefixes.front(), "/b/objs/00");
  EXPECT_EQ(prefixes[0x0a], "/b/objs/0a");
  EXPECT_EQ(prefixes.back(), "/b/objs/ff");

  Error error;
  // One failed prefix makes the whole call return nothing, even though the others were listed, and
  // the error keeps the code the service sent.
  EXPECT_FALSE(lister.itemsByName(&error));
  EXPECT_EQ(error.stringEntry("AmazonCode"), "AccessDenied");
  std::vector<TestHTTPRequest> sent = server.requests();
  std::set<std::string> asked;
  for (const TestHTTPRequest& r : sent) {
    asked.insert(prefixOf(r.target));
    // A delimiter would make the service fold deeper keys such as objs/3a/same into common
    // prefixes instead of listing them.
    EXPECT_EQ(r.target.find("delimiter"), std::string::npos) << r.target;
  }
  EXPECT_EQ(asked.size(), 256u);  // the failed prefix stopped one worker only
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), S3ObjectsLister::kWorkerCount);
  // A second call finds no prefixes left and makes no request.
  EXPECT_FALSE(lister.itemsByName(&error));
  EXPECT_EQ(server.requests().size(), sent.size());

  // Without the failure: one entry per last path component.
  TestHTTPServer good([&](TestHTTPExchange& x) {
    const std::string prefix = prefixOf(x.request().target);
    const std::string hex = prefix.substr(prefix.size() - 2);
    std::vector<std::string> keys;
    if (hex == "3a" || hex == "c1") keys.push_back("objs/" + hex + "/same");
    if (hex == "07") keys = {"objs/07aa", "objs/07bb"};
    x.respond(200, listing(keys));
  });
  S3ObjectsLister all(testProvider(4), "127.0.0.1", good.port(), false, "/b/objs/", nullptr);
  std::optional<ItemsByName> items = all.itemsByName(&error);
  ASSERT_TRUE(items) << error.fullDescription();
  // Four keys are listed but two of them end in "same", so they merge into one entry: same, 07aa
  // and 07bb remain.
  EXPECT_EQ(items->size(), 3u);
  EXPECT_TRUE(items->count("same"));
  EXPECT_TRUE(items->count("07aa"));
  // Prefixes go out from the last one down.
  S3ObjectsLister fresh(testProvider(4), "127.0.0.1", good.port(), false, "/b/objs/", nullptr);
  // A prefix is used up once it is handed out, which is how workers sharing one lister avoid
  // listing the same one twice.
  EXPECT_EQ(fresh.nextPrefix(), "/b/objs/ff");
  EXPECT_EQ(fresh.nextPrefix(), "/b/objs/fe");
}

TEST(ObjectsLister, ThreadsThatCannotStartLeaveThePrefixesToTheOthersOrToTheCaller) {
  TestHome home;
  RecordingSleeper sleeper;
  std::atomic<int> concurrent{0}, most{0};
  TestHTTPServer server([&](TestHTTPExchange& x) {
    int now = ++concurrent;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    x.pause(0.001);
    const std::string prefix = prefixOf(x.request().target);
    const std::string hex = prefix.substr(prefix.size() - 2);
    --concurrent;
    x.respond(200, listing(hex == "3a" || hex == "07" ? std::vector<std::string>{"objs/" + hex + "x"}
                                                      : std::vector<std::string>{}));
  });
  // Thread starts are counted from 1. The first case fails starts 2 to 6 and leaves one worker;
  // the second fails starts 1 to 6 and leaves none.
  struct Case {
    const char* name;
    uint64_t firstFailing, failing;
  } cases[] = {
      {"five of six fail", 2, 5},
      {"none starts: the caller lists", 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the server, so the maximum is reset and the request count so far is taken
    // as the base for this case.
    most = 0;
    const size_t before = server.requests().size();
    S3ObjectsLister lister(testProvider(4), "127.0.0.1", server.port(), false, "/b/objs/", nullptr);
    ThreadStart::setFailingStarts(c.firstFailing, c.failing);
    Error error;
    std::optional<ItemsByName> items = lister.itemsByName(&error);
    // The setting outlives the lister, so it is cleared before the first ASSERT: a failing ASSERT
    // leaves the test at once and would pass the failing starts on to later tests.
    ThreadStart::setFailingStarts(0, 0);
    ASSERT_TRUE(items) << error.fullDescription();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_TRUE(items->count("3ax"));
    // All prefixes are still asked for, and a maximum of exactly 1 shows that a single thread did
    // it, be it the last worker or the caller.
    EXPECT_EQ(server.requests().size() - before, 256u);
    EXPECT_EQ(most.load(), 1);
  }
}

TEST(Lifecycle, TheClientReadsAndWritesTheBucketsRules) {
  TestHome home;
  RecordingSleeper sleeper;
  // The fake keeps no state: a GET gets the same document each time and a PUT is just accepted, so
  // what was written is checked through the recorded request.
  TestHTTPServer server([](TestHTTPExchange& x) {
    if (x.request().method == "GET") {
      x.respond(200, "<?xml version=\"1.0\"?><LifecycleConfiguration><Rule><ID>r</ID><Prefix>p/</Prefix>"
                     "<Status>Enabled</Status><Transition><Days>1</Days><StorageClass>GLACIER</StorageClass>"
                     "</Transition></Rule></LifecycleConfiguration>");
    } else {
      x.respond(200, "");
    }
  });
  S3Service s3(testProvider(4), "127.0.0.1", server.port(), false);
  Error error;
  std::optional<LifecycleConfiguration> config = s3.lifecycleConfigurationForS3BucketName("bkt", nullptr, &error);
  ASSERT_TRUE(config) << error.fullDescription();
  ASSERT_EQ(config->rules().size(), 1u);
  EXPECT_EQ(config->rules()[0]->ruleId(), "r");
  // This changes the local copy only. The bucket's rules are replaced as a whole by the PUT, whose
  // body must hold the rule that was read as well as the new one.
  config->addRule(glacierRule());
  ASSERT_TRUE(s3.putLifecycleConfiguration(*config, "bkt", nullptr, &error)) << error.fullDescription();
  std::vector<TestHTTPRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/bkt/?lifecycle");
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].target, "/bkt/?lifecycle");
  EXPECT_EQ(sent[1].body, config->toXML());
  // The checksum is the base64 form of the MD5 of the very text sent as the body, so any change to
  // the text after hashing would show here.
  EXPECT_EQ(sent[1].header("Content-MD5"), MD5Hash::hashDataBase64Encode(dataOf(config->toXML())));
}

// What s3rver cannot show, against a scripted loopback fake: listing pages
// of every shape, archive state and restore answers, and the adapters'
// rules (translation, storage class, the Wasabi differences).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/s3/S3ItemFS.h"
#include "keelson/s3/S3Lister.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/WasabiItemFS.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

constexpr const char* kUUID = "6F1A3C2E-0D4B-4E8F-9A7B-1C2D3E4F5A6B";

std::string contents(const std::string& key, const std::string& extra = "",
                     const std::string& modified = "2009-10-12T17:50:30.000Z") {
  return "<Contents><Key>" + key + "</Key><LastModified>" + modified + "</LastModified><Size>7</Size>" + extra +
         "</Contents>";
}
std::string prefix(const std::string& p) { return "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>"; }
std::string page(bool truncated, const std::string& body,
                 const std::string& ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" + ns + "><Name>b</Name><IsTruncated>" +
         (truncated ? "true" : "false") + "</IsTruncated>" + body + "</ListBucketResult>";
}

// Answers every request with the handler's reply, recording the request
// targets.
class Fake {
 public:
  using Handler = std::function<void(TestHTTPExchange&, size_t n)>;
  explicit Fake(Handler h)
      : handler_(std::move(h)), server_([this](TestHTTPExchange& x) { handler_(x, count_++); }) {}
  S3Service service(int32_t version = 4) { return S3Service(testProvider(version), "127.0.0.1", server_.port(), false); }
  std::vector<TestHTTPRequest> requests() const { return server_.requests(); }
  int port() const { return server_.port(); }

 private:
  Handler handler_;
  std::atomic<size_t> count_{0};
  TestHTTPServer server_;
};

std::optional<ItemsByName> list(Fake& fake, const std::string& path, Error* error) {
  return fake.service().itemsByNameInDirectory(path, nullptr, nullptr, error);
}

class S3FakeTest : public ::testing::Test {
 protected:
  TestHome home_;
  RecordingSleeper sleeper_;
};

}  // namespace

TEST_F(S3FakeTest, ListingEntriesTakeTheirFieldsFromTheAnswer) {
  Fake fake([](TestHTTPExchange& x, size_t) {
    x.respond(200, page(false,
                        prefix("f/same/") + prefix("f/sub/") +
                            contents("f/quoted", "<ETag>\"5d41402abc4b2a76b9719d911017c592\"</ETag>"
                                                 "<StorageClass>GLACIER</StorageClass>") +
                            contents("f/bare", "<ETag>5D41402ABC4B2A76B9719D911017C592</ETag>") +
                            contents("f/multipart", "<ETag>\"d41d8cd98f00b204e9800998ecf8427e-2\"</ETag>") +
                            contents("f/noetag") + contents("f/same") +
                            contents("f/nofraction", "", "2009-10-12T17:50:30Z")));
  });
  Error error;
  std::optional<ItemsByName> items = list(fake, "/b/f", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 7u);
  EXPECT_TRUE(items->at("sub").isDirectory());
  EXPECT_FALSE(items->at("same").isDirectory());  // the object replaces the folder
  const Item& quoted = items->at("quoted");
  EXPECT_EQ(quoted.checksum(), "md5:5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(quoted.storageClass(), "GLACIER");
  EXPECT_EQ(quoted.fileSize(), 7u);
  EXPECT_EQ(quoted.fileLastModified(), Date(1255369830));
  EXPECT_EQ(items->at("bare").checksum(), "md5:5D41402ABC4B2A76B9719D911017C592");
  EXPECT_EQ(items->at("bare").storageClass(), "STANDARD");
  // An ETag that is no MD5 of the bytes is no checksum.
  EXPECT_FALSE(items->at("multipart").checksum());
  EXPECT_FALSE(items->at("noetag").checksum());
  EXPECT_EQ(items->at("nofraction").fileLastModified(), Date(1255369830));

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/b/?prefix=f%2F&delimiter=%2F&max-keys=500");
}

TEST_F(S3FakeTest, MarkersFollowTheLaterOfKeyAndPrefix) {
  // 700 folders: 500 and 200, the second request starting after the 500th
  // prefix; then a page whose last prefix sorts after its last key.
  Fake fake([](TestHTTPExchange& x, size_t n) {
    std::string body;
    if (n == 0) {
      for (int i = 0; i < 500; ++i) body += prefix(stringWithFormat("f/d%03d/", i));
      x.respond(200, page(true, body));
    } else if (n == 1) {
      for (int i = 500; i < 700; ++i) body += prefix(stringWithFormat("f/d%03d/", i));
      x.respond(200, page(true, contents("f/a-key") + body, ""));
    } else if (n == 2) {
      x.respond(200, page(true, prefix("f/zz/") + contents("f/zy")));
    } else {
      x.respond(200, page(false, ""));
    }
  });
  Error error;
  std::optional<ItemsByName> items = list(fake, "/b/f/", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 700u + 3u);
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].target, "/b/?prefix=f%2F&delimiter=%2F&marker=f%2Fd499%2F&max-keys=500");
  EXPECT_EQ(sent[2].target, "/b/?prefix=f%2F&delimiter=%2F&marker=f%2Fd699%2F&max-keys=500");
  EXPECT_EQ(sent[3].target, "/b/?prefix=f%2F&delimiter=%2F&marker=f%2Fzz%2F&max-keys=500");
}

TEST_F(S3FakeTest, ListingFailuresAndEmptyPages) {
  struct Case {
    const char* name;
    std::string body;
    int64_t code;  // 0: success with no entries
  } cases[] = {
      {"empty page", page(false, ""), 0},
      {"empty page in another namespace", page(false, "", " xmlns=\"http://doc.s3.amazonaws.com/2006-03-01/\""), 0},
      {"truncated page without entries", page(true, ""), -1},
      {"not a listing", "<?xml version=\"1.0\"?><Other/>", -1},
      {"object without Size", page(false, "<Contents><Key>f/k</Key><LastModified>2009-10-12T17:50:30.000Z"
                                          "</LastModified></Contents>"), -1},
      {"bad date", page(false, contents("f/k", "", "12 Oct 2009")), -51003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake([&](TestHTTPExchange& x, size_t) { x.respond(200, c.body); });
    Error error;
    std::optional<ItemsByName> items = list(fake, "/b/f", &error);
    if (c.code == 0) {
      ASSERT_TRUE(items) << error.fullDescription();
      EXPECT_TRUE(items->empty());
    } else {
      EXPECT_FALSE(items);
      EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    }
  }
  Fake notXML([](TestHTTPExchange& x, size_t) { x.respond(200, "this is not XML"); });
  Error error;
  EXPECT_FALSE(list(notXML, "/b/f", &error));
  EXPECT_EQ(error.description().rfind("error parsing List Objects XML response: ", 0), 0u) << error.description();

  // A failure on a later page drops the pages already fetched.
  Fake laterFailure([](TestHTTPExchange& x, size_t n) {
    if (n == 0) {
      x.respond(200, page(true, contents("f/one")));
    } else {
      x.respond(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    }
  });
  EXPECT_FALSE(list(laterFailure, "/b/f", &error));
  EXPECT_EQ(error.stringEntry("AmazonCode"), "AccessDenied");

  for (const char* bad : {"b/f", "/b"}) {
    S3Lister lister(testProvider(4), "127.0.0.1", 1, false, bad, std::string("/"), nullptr);
    EXPECT_FALSE(lister.itemsByName(&error)) << bad;
    EXPECT_EQ(error.code(), -1);
  }
  // A host that makes no URL fails the listing (its -2 is not the 404 of a
  // missing bucket, which lists as empty).
  S3Lister badHost(testProvider(4), "bad host", std::nullopt, false, "/b/f", std::string("/"), nullptr);
  EXPECT_FALSE(badHost.itemsByName(&error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description().rfind("invalid URL: http://bad host/b/?prefix=", 0), 0u) << error.description();
}

TEST_F(S3FakeTest, ListingsWhoseMarkerDoesNotMoveOnFail) {
  struct Case {
    const char* name;
    std::function<std::string(size_t n)> answer;
    size_t requests;
    std::string text;
  } cases[] = {
      {"the first page again and again",
       [](size_t) { return page(true, contents("f/a") + prefix("f/b/")); }, 2,
       "S3 listing of /b/f/ does not advance past 'f/b/' at page 2 (next 'f/b/')"},
      {"a later page that goes back",
       [](size_t n) { return page(true, n == 0 ? contents("f/m") : n == 1 ? contents("f/n") : contents("f/c")); }, 3,
       "S3 listing of /b/f/ does not advance past 'f/n' at page 3 (next 'f/c')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake([&](TestHTTPExchange& x, size_t n) { x.respond(200, c.answer(n)); });
    Error error;
    EXPECT_FALSE(list(fake, "/b/f", &error));
    EXPECT_EQ(error.domain(), "S3ServiceErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), c.text);
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

TEST_F(S3FakeTest, ArchiveStateAndRestoreRequests) {
  struct HeadCase {
    std::optional<std::string> header;
    bool restored;
  } heads[] = {{std::nullopt, true},
               {std::string("ongoing-request=\"true\""), false},
               {std::string("ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\""), true}};
  for (const HeadCase& c : heads) {
    Fake fake([&](TestHTTPExchange& x, size_t) {
      std::vector<std::pair<std::string, std::string>> h;
      if (c.header) h.emplace_back("X-Amz-Restore", *c.header);
      x.respond(200, "", h);
    });
    Error error;
    EXPECT_EQ(fake.service().isObjectRestoredAtPath("/b/k", nullptr, &error), std::optional<bool>(c.restored))
        << c.header.value_or("none") << error.fullDescription();
  }

  struct RestoreCase {
    int status;
    std::string body;
    bool ok;
    bool flag;
  } restores[] = {
      {202, "", true, false},
      {200, "", true, true},
      {409, "<Error><Code>RestoreAlreadyInProgress</Code></Error>", true, true},
      {403, "<Error><Code>InvalidObjectState</Code></Error>", true, true},
      {403, "<Error><Code>AccessDenied</Code></Error>", false, false},
  };
  for (const RestoreCase& c : restores) {
    SCOPED_TRACE(c.status);
    Fake fake([&](TestHTTPExchange& x, size_t) { x.respond(c.status, c.body); });
    bool flag = !c.flag;
    Error error;
    EXPECT_EQ(fake.service().restoreObjectAtPath("/b/glacier/k", 10, 2, &flag, nullptr, &error), c.ok)
        << error.fullDescription();
    EXPECT_EQ(flag, c.flag);
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/b/glacier/k?restore");
    EXPECT_EQ(sent[0].body,
              "<RestoreRequest><Days>10</Days><GlacierJobParameters><Tier>Expedited</Tier></GlacierJobParameters>"
              "</RestoreRequest>");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/xml");
    EXPECT_TRUE(sent[0].header("Content-MD5"));
  }
  Fake tiers([](TestHTTPExchange& x, size_t) { x.respond(202, ""); });
  for (int32_t tier : {0, 1, 7}) tiers.service().restoreObjectAtPath("/b/k", 1, tier, nullptr, nullptr, nullptr);
  auto sent = tiers.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find("<Tier>Bulk</Tier>"), std::string::npos);
  EXPECT_NE(sent[1].body.find("<Tier>Standard</Tier>"), std::string::npos);
  EXPECT_NE(sent[2].body.find("<Tier>Standard</Tier>"), std::string::npos);
}

TEST_F(S3FakeTest, UploadsRangesAndBuckets) {
  Fake fake([](TestHTTPExchange& x, size_t n) {
    if (x.request().method == "GET") {
      x.respond(206, "123456789");
    } else if (n == 2) {
      x.respond(409, "<Error><Code>BucketAlreadyOwnedByYou</Code><Message>yours</Message></Error>");
    } else {
      x.respond(200, "");
    }
  });
  S3Service s3 = fake.service();
  Error error;
  std::optional<Item> item = s3.createFileWithData(dataOf("hello"), "/b/dir/name", true, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->checksum(), "md5:5d41402abc4b2a76b9719d911017c592");
  EXPECT_FALSE(item->storageClass());
  EXPECT_FALSE(s3.contentsOfRange(ByteRange{100, 10}, "/b/k", nullptr, nullptr, &error));
  EXPECT_EQ(error.description(), "requested bytes at 100 length 10 but got 9 bytes");
  EXPECT_TRUE(s3.createS3Bucket("b", std::string("eu-west-1"), nullptr, &error)) << error.fullDescription();
  Error pathError;
  EXPECT_FALSE(s3.createFileWithData(dataOf("x"), "no-slash", false, nullptr, nullptr, &pathError));
  EXPECT_EQ(pathError.code(), -51003);

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Content-MD5"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(sent[0].header("x-amz-storage-class"), "STANDARD_IA");
  EXPECT_EQ(sent[0].body, "hello");
  EXPECT_EQ(sent[1].header("Range"), "bytes=100-109");
  EXPECT_NE(sent[2].body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);
}

TEST_F(S3FakeTest, AdaptersTranslatePathsAndChooseTheStorageClass) {
  const std::string rest38 = std::string(38, 'a');
  const std::string base = std::string("/b/") + kUUID;
  struct Case {
    std::string path;
    std::string translated;
  } cases[] = {
      {base + "/objects/3f/" + rest38, base + "/objects/3f" + rest38},
      {"/b/glacier/" + std::string(kUUID) + "/objects/3f/" + rest38, "/b/glacier/" + std::string(kUUID) + "/objects/3f" + rest38},
      {base + "/objects_no_translate/ab/cd", base + "/objects/ab/cd"},
      {base + "/objects/3f/" + std::string(37, 'a'), base + "/objects/3f/" + std::string(37, 'a')},
      {base + "/packsets/x", base + "/packsets/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(S3ItemFS::translate(c.path), c.translated) << c.path;

  Fake fake([](TestHTTPExchange& x, size_t) { x.respond(200, ""); });
  const std::string endpoint = "http://AKID@127.0.0.1:" + std::to_string(fake.port()) + "/b";
  Error error;
  std::unique_ptr<S3ItemFS> fs = S3ItemFS::create(*URL::create(endpoint), "SECRET", 4, true, &error);
  ASSERT_TRUE(fs) << error.fullDescription();
  EXPECT_EQ(fs->itemFSDescription(), "s3:127.0.0.1");
  EXPECT_FALSE(fs->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(fs->usesFolderIds());
  EXPECT_TRUE(fs->enforcesUniqueFilenames());
  EXPECT_EQ(fs->freeBytesAtPath("/b", nullptr, &error), std::optional<uint64_t>(9223372036854775807ull));
  ASSERT_TRUE(fs->createFileWithData(dataOf("p"), "x", nullptr, nullptr, base + "/packsets/x", nullptr, nullptr, &error));
  ASSERT_TRUE(fs->createFileWithData(dataOf("g"), "y", nullptr, nullptr, "/b/glacier/" + std::string(kUUID) + "/y",
                                     nullptr, nullptr, &error));
  std::optional<Item> dir = fs->createDirectoryWithName("d", nullptr, "/b/d", nullptr, &error);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDirectory());
  EXPECT_TRUE(fs->removeDirectoryItem(*dir, nullptr, "/b/d", nullptr, &error));
  EXPECT_FALSE(fs->moveItem(*dir, "e", nullptr, "/b", nullptr, "/b", nullptr, &error));
  EXPECT_EQ(error.description(), "moveItem not implemented");
  EXPECT_EQ(error.domain(), "S3ItemFSErrorDomain");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("x-amz-storage-class"), "STANDARD_IA");
  EXPECT_FALSE(sent[1].header("x-amz-storage-class"));
  // An S3-compatible host signs for us-east-1.
  EXPECT_NE(sent[0].header("Authorization")->find("/us-east-1/s3/aws4_request"), std::string::npos);

  Error bad;
  EXPECT_FALSE(S3ItemFS::create(*URL::create(endpoint), "SECRET", 3, false, &bad));
  EXPECT_EQ(bad.code(), -1);
}

TEST_F(S3FakeTest, WasabiAlwaysUsesTLSAndOffersNoArchive) {
  Error error;
  std::unique_ptr<WasabiItemFS> fs =
      WasabiItemFS::create(*URL::create("http://AKID@s3.eu-central-1.wasabisys.com/b"), "SECRET", 4, &error);
  ASSERT_TRUE(fs) << error.fullDescription();
  EXPECT_TRUE(fs->s3().useSSL());
  EXPECT_EQ(fs->itemFSDescription(), "wasabi:s3.eu-central-1.wasabisys.com");
  EXPECT_FALSE(fs->isObjectRestoredAtPath("/b/k", nullptr, &error));
  EXPECT_EQ(error.domain(), "WasabiItemFSErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "isObjectRestoredAtPath not implemented");
  EXPECT_FALSE(fs->restoreObjectAtPath("/b/k", 1, 1, nullptr, nullptr, &error));
  EXPECT_EQ(error.description(), "restoreObjectAtPath not implemented");
  EXPECT_FALSE(WasabiItemFS::create(*URL::create("https://AKID@example.com/b"), "SECRET", 4, &error));
}

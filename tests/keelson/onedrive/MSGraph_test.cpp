// The Graph storage adapter against the loopback Graph fake: listing
// addresses and pages, entries, reads through the download redirect,
// upload sessions, folders, moves, removals and free space.
#include "keelson/onedrive/MSGraph.h"

#include <gtest/gtest.h>

#include <atomic>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/support/TestCA.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/onedrive/MSGraphFactory.h"
#include "keelson/onedrive/MSGraphFolderLister.h"
#include "keelson/onedrive/support/GraphFake.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/IndependentHashes.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/http/support/ListingFaultCases.h"

namespace {

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

Data dataOf(const std::string& s) { return Data(s.begin(), s.end()); }
std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }
std::string queryOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

class MSGraphTest : public ::testing::Test {
 protected:
  void start(GraphFake::Options options = GraphFake::Options()) {
    fake_ = std::make_unique<GraphFake>(options);
    MSGraphSettings settings;
    settings.graphRootURL = fake_->graphRoot();
    settings.identityRootURL = fake_->graphRoot();
    settings.environment = env_;
    factory_ = std::make_unique<MSGraphFactory>(settings);
    graph_ = factory_->msGraphWithRefreshToken("graph-refresh-token", options.sharePoint);
  }

  // The Graph calls made so far (token requests left out).
  std::vector<TestHTTPRequest> graphCalls() const {
    std::vector<TestHTTPRequest> calls;
    for (const auto& r : fake_->requests()) {
      if (r.target.rfind("/v1.0/", 0) == 0) calls.push_back(r);
    }
    return calls;
  }

  std::optional<ItemsByName> list(const std::string& path, Error* error) {
    bool merged = true;
    auto items = graph_->itemsByNameInDirectoryItem(nullptr, path, &delegate_, &merged, error);
    EXPECT_FALSE(merged);
    return items;
  }

  TestHome home_;
  std::shared_ptr<FakeServiceEnvironment> env_ = std::make_shared<FakeServiceEnvironment>();
  std::unique_ptr<GraphFake> fake_;
  std::unique_ptr<MSGraphFactory> factory_;
  std::unique_ptr<MSGraph> graph_;
  TestRetryDelegate delegate_;
};

}  // namespace

TEST_F(MSGraphTest, FlagsAndTheRoot) {
  start();
  EXPECT_EQ(graph_->itemFSDescription(), "msgraph");
  EXPECT_TRUE(graph_->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(graph_->usesFolderIds());
  EXPECT_TRUE(graph_->enforcesUniqueFilenames());
  EXPECT_TRUE(graph_->needsParentItemToCreateDirectory());
  Error error;
  std::optional<Item> root = graph_->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(graph_->removeItemById("x", nullptr, &error));
  EXPECT_EQ(error.description(), "removeItemById not implemented");
  bool flag = false;
  EXPECT_TRUE(graph_->restoreObjectAtPath("/x", 1, 0, &flag, nullptr, &error));
  EXPECT_FALSE(flag);
  EXPECT_EQ(graph_->isObjectRestoredAtPath("/x", nullptr, &error), true);
  EXPECT_TRUE(graph_->updateFingerprintWithTargetConnectionDelegate(nullptr, &error));
}

TEST_F(MSGraphTest, ListingAddressesOfBothDrives) {
  for (bool sharePoint : {false, true}) {
    SCOPED_TRACE(sharePoint);
    GraphFake::Options options;
    options.sharePoint = sharePoint;
    start(options);
    fake_->makeFolder("/a b");
    fake_->putFile("/a b/f", "x");
    Error error;
    ASSERT_TRUE(list("/", &error)) << error.fullDescription();
    auto inner = list("/a b", &error);
    ASSERT_TRUE(inner) << error.fullDescription();
    EXPECT_EQ(inner->size(), 1u);
    auto calls = graphCalls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string p = sharePoint ? "" : "/me";
    EXPECT_EQ(calls[0].target, "/v1.0" + p + "/drive/root/children?top=1000");
    EXPECT_EQ(calls[1].target, "/v1.0" + p + "/drive/root%3A/a%20b%3A/children?top=1000");
    EXPECT_EQ(calls[1].method, "GET");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer graph-access-token-1");
  }
}

TEST_F(MSGraphTest, EntriesOfAListing) {
  GraphFake::Options options;
  options.millisecondDates = true;
  start(options);
  Error error;
  ASSERT_TRUE(graph_->createDirectoryWithName("sub", nullptr, "/sub", &delegate_, &error)) << error.fullDescription();
  const std::string data = bytes(1000, 1);
  ASSERT_TRUE(graph_->createFileWithData(dataOf(data), "f", nullptr, nullptr, "/f", nullptr, &delegate_, &error));
  auto items = list("/", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  ASSERT_EQ(items->size(), 2u);
  const Item& folder = items->at("sub");
  EXPECT_TRUE(folder.isDirectory());
  EXPECT_EQ(folder.fileSize(), 0u);
  EXPECT_FALSE(folder.fileLastModified());
  EXPECT_FALSE(folder.checksum());
  const Item& file = items->at("f");
  EXPECT_FALSE(file.isDirectory());
  EXPECT_EQ(file.fileSize(), 1000u);
  ASSERT_TRUE(file.fileLastModified());  // "...T..:..:...250Z"
  EXPECT_NEAR(file.fileLastModified()->timeIntervalSinceDate(Date::now()), 0, 120);
  EXPECT_NE(file.fileLastModified()->timeIntervalSince1970(),
            std::floor(file.fileLastModified()->timeIntervalSince1970()));
  std::string sha1 = independent::sha1Hex(data);
  std::transform(sha1.begin(), sha1.end(), sha1.begin(), ::toupper);
  EXPECT_EQ(file.checksum(), "sha1:" + sha1);
  EXPECT_FALSE(file.itemId());

  // A business drive reports QuickXorHash only.
  GraphFake::Options business;
  business.business = true;
  start(business);
  ASSERT_TRUE(graph_->createFileWithData(dataOf(data), "f", nullptr, nullptr, "/f", nullptr, &delegate_, &error));
  items = list("/", &error);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->at("f").checksum(), "quickXorHash:" + independent::quickXorHashBase64(data));
  ASSERT_TRUE(items->at("f").fileLastModified());

  // A missing folder lists as empty.
  items = list("/nowhere", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(items->empty());
}

TEST_F(MSGraphTest, PagesFollowNextLinksWithoutTheirAccessToken) {
  GraphFake::Options options;
  options.pageSize = 2;
  options.accessTokenInNextLink = true;
  start(options);
  for (int i = 0; i < 5; ++i) fake_->putFile("/d" + std::to_string(i), "x");
  Error error;
  LogCapture log;
  auto items = list("/", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 5u);
  auto calls = graphCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(queryOf(calls[1].target), "top=1000&$skiptoken=2");
  EXPECT_EQ(queryOf(calls[2].target), "top=1000&$skiptoken=4");
  EXPECT_EQ(log.all().find("leaked-token"), std::string::npos);
  EXPECT_EQ(log.count("odata.nextLink: " + fake_->graphRoot() + "/v1.0/me/drive/root/children?top=1000&$skiptoken=2"),
            1u);

  EXPECT_EQ(MSGraphFolderLister::linkWithoutAccessToken("https://g/x?a=1&access_token=T&b=2&access_token=U"),
            "https://g/x?a=1&b=2");
  EXPECT_EQ(MSGraphFolderLister::linkWithoutAccessToken("https://g/x?access_token=T"), "https://g/x");
  EXPECT_EQ(MSGraphFolderLister::linkWithoutAccessToken("https://g/x"), "https://g/x");
}

TEST_F(MSGraphTest, ALaterEntryOfTheSameNameWinsAndALaterPageMustNotFail) {
  start();
  const std::string root = "/v1.0/me/drive/root/children";
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto secondPage = std::make_shared<std::function<void(TestHTTPExchange&)>>();
  fake_->setInterceptor([&, pages, secondPage](TestHTTPExchange& x) {
    if (pathOf(x.request().target) != root) return false;
    if (queryOf(x.request().target) == "top=1000") {
      ++*pages;
      nlohmann::json page = {{"value", {{{"name", "same"}, {"size", 1}}, {{"name", "only-first"}, {"folder", {}}}}},
                             {"@odata.nextLink", fake_->graphRoot() + root + "?top=1000&$skiptoken=x"}};
      x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
    } else {
      (*secondPage)(x);
    }
    return true;
  });
  *secondPage = [](TestHTTPExchange& x) {
    nlohmann::json page = {{"value", {{{"name", "same"}, {"size", 2}}, {{"size", 3}}}}};
    x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
  };
  Error error;
  auto items = list("/", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(items->at("same").fileSize(), 2u);

  // Page 2 of the listing fails: the whole listing fails, a vanished
  // folder included, and never with -2 (which would read as "empty").
  struct Failure {
    int status;
    std::string code;
    int64_t expected;
  };
  for (const Failure& f : {Failure{404, "itemNotFound", -1}, Failure{403, "accessDenied", kErrorForbidden},
                           Failure{400, "invalidRequest", 400}}) {
    SCOPED_TRACE(f.status);
    *secondPage = [f](TestHTTPExchange& x) { GraphFake::respondError(x, f.status, f.code, "page gone"); };
    Error e;
    EXPECT_FALSE(list("/", &e));
    EXPECT_EQ(e.domain(), "MSGraphErrorDomain");
    EXPECT_EQ(e.code(), f.expected);
    if (f.status == 404) {
      EXPECT_NE(e.description().find("failed at page 1"), std::string::npos) << e.description();
      ASSERT_TRUE(e.entry("NSUnderlyingError"));
    }
  }
  // A next link to another host is not followed with the credential.
  fake_->setInterceptor([&](TestHTTPExchange& x) {
    nlohmann::json page = {{"value", nlohmann::json::array()},
                           {"@odata.nextLink", "https://elsewhere.test/v1.0/me/drive/root/children?top=1000"}};
    x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
    return true;
  });
  Error away;
  EXPECT_FALSE(list("/", &away));
  EXPECT_EQ(away.code(), -1);
}

TEST_F(MSGraphTest, UploadSessionsSendChunksWithoutAuthorization) {
  start();
  const std::string data = bytes(1400000, 7);
  Error error;
  LogCapture log;
  std::optional<Item> item =
      graph_->createFileWithData(dataOf(data), "big", nullptr, nullptr, "/big", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "big");
  EXPECT_EQ(item->fileSize(), 1400000u);
  std::string sha1 = independent::sha1Hex(data);
  std::transform(sha1.begin(), sha1.end(), sha1.begin(), ::toupper);
  EXPECT_EQ(item->checksum(), "sha1:" + sha1);
  EXPECT_EQ(fake_->fileData("/big"), data);

  std::vector<TestHTTPRequest> puts;
  for (const auto& r : fake_->requests()) {
    if (r.target.rfind("/upload/", 0) == 0) puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 3u);
  const char* ranges[] = {"bytes 0-655359/1400000", "bytes 655360-1310719/1400000", "bytes 1310720-1399999/1400000"};
  const size_t lengths[] = {655360, 655360, 89280};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].method, "PUT");
    EXPECT_EQ(puts[i].header("Content-Range"), ranges[i]);
    EXPECT_EQ(puts[i].header("Content-Length"), std::to_string(lengths[i]));
    EXPECT_EQ(puts[i].headerCount("Authorization"), 0u);
    EXPECT_EQ(puts[i].header("Host"), "localhost:" + std::to_string(fake_->port()));
  }
  auto calls = graphCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/v1.0/me/drive/root%3A/big%3A/createUploadSession");
  EXPECT_EQ(calls[0].body, "{\"item\":{\"@microsoft.graph.conflictBehavior\":\"replace\"}}");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  // The session's capability stays out of the log.
  EXPECT_EQ(log.all().find("upload-capability"), std::string::npos);
}

TEST_F(MSGraphTest, UploadAnswersAreChecked) {
  GraphFake::Options business;
  business.business = true;
  start(business);
  const std::string data = bytes(5000, 3);
  Error error;
  std::optional<Item> item =
      graph_->createFileWithData(dataOf(data), "q", nullptr, nullptr, "/q", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->checksum(), "quickXorHash:" + independent::quickXorHashBase64(data));

  // The service reports a hash of other bytes.
  struct Wrong {
    std::string hashes;
    std::string description;
  };
  for (const Wrong& w :
       {Wrong{R"({"sha1Hash":"0000000000000000000000000000000000000000","quickXorHash":"x"})",
              "sha1 of uploaded file does not match"},
        Wrong{R"({"quickXorHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAA="})", "quickxorhash of uploaded file does not match"}}) {
    fake_->setInterceptor([w](TestHTTPExchange& x) {
      if (x.request().target.rfind("/upload/", 0) != 0) return false;
      x.respond(201, "{\"name\":\"q\",\"file\":{\"hashes\":" + w.hashes + "}}", {{"Content-Type", "application/json"}});
      return true;
    });
    Error e;
    EXPECT_FALSE(graph_->createFileWithData(dataOf(data), "q", nullptr, nullptr, "/q", nullptr, &delegate_, &e));
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), w.description);
  }
  // A last chunk that the service answers with "more, please" did not
  // upload the file.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target.rfind("/upload/", 0) != 0) return false;
    x.respond(202, "{\"nextExpectedRanges\":[\"0-\"]}", {{"Content-Type", "application/json"}});
    return true;
  });
  {
    Error e;
    EXPECT_FALSE(graph_->createFileWithData(dataOf(data), "q", nullptr, nullptr, "/q", nullptr, &delegate_, &e));
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), "upload session of /q did not complete");
  }
  // Neither hash: no checksum. Case does not matter.
  fake_->setInterceptor([&data](TestHTTPExchange& x) {
    if (x.request().target.rfind("/upload/", 0) != 0) return false;
    std::string h = independent::sha1Hex(data);
    x.respond(201, "{\"file\":{\"hashes\":{\"sha1Hash\":\"" + h + "\"}}}", {{"Content-Type", "application/json"}});
    return true;
  });
  item = graph_->createFileWithData(dataOf(data), "q", nullptr, nullptr, "/q", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->checksum(), "sha1:" + independent::sha1Hex(data));
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target.rfind("/upload/", 0) != 0) return false;
    x.respond(201, "{\"file\":{}}", {{"Content-Type", "application/json"}});
    return true;
  });
  item = graph_->createFileWithData(dataOf(data), "q", nullptr, nullptr, "/q", nullptr, &delegate_, &error);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->checksum());
}

TEST_F(MSGraphTest, UploadRepeats) {
  start();
  struct Row {
    std::string name;
    std::function<void(TestHTTPExchange&)> failure;
    size_t sessions;
    int questions;
    int64_t code;
  };
  const std::vector<Row> rows = {
      {"resourceModified", [](TestHTTPExchange& x) { GraphFake::respondError(x, 409, "resourceModified", "changed"); },
       9, 0, 409},
      {"nameAlreadyExists", [](TestHTTPExchange& x) { GraphFake::respondError(x, 409, "nameAlreadyExists", "exists"); },
       9, 0, 409},
      {"session gone", [](TestHTTPExchange& x) { x.respond(404, "gone"); }, 9, 0, 404},
      {"other conflict", [](TestHTTPExchange& x) { GraphFake::respondError(x, 409, "somethingElse", "?"); }, 1, 1, -7},
      {"bad request", [](TestHTTPExchange& x) { GraphFake::respondError(x, 400, "invalidRequest", "no"); }, 1, 0, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto failure = row.failure;
    fake_->setInterceptor([failure](TestHTTPExchange& x) {
      if (x.request().target.rfind("/upload/", 0) != 0) return false;
      failure(x);
      return true;
    });
    TestRetryDelegate no(false);
    const size_t before = fake_->requests().size();
    Error error;
    LogCapture log;
    EXPECT_FALSE(graph_->createFileWithData(dataOf("abc"), "r", nullptr, nullptr, "/r", nullptr, &no, &error));
    EXPECT_EQ(error.code(), row.code);
    size_t sessions = 0;
    auto all = fake_->requests();
    for (size_t i = before; i < all.size(); ++i)
      sessions += all[i].target.find("createUploadSession") != std::string::npos;
    EXPECT_EQ(sessions, row.sessions);
    EXPECT_EQ(no.asked, row.questions);
    if (row.sessions == 9) {
      EXPECT_EQ(log.count("tried 9 times to overwrite /r"), 1u);
    }
  }
  // A 409 of the session request itself is judged by the upload, at once.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target.find("createUploadSession") == std::string::npos) return false;
    GraphFake::respondError(x, 409, "nameAlreadyExists", "exists");
    return true;
  });
  TestRetryDelegate yes;
  Error error;
  const size_t before = fake_->requests().size();
  EXPECT_FALSE(graph_->createFileWithData(dataOf("abc"), "r", nullptr, nullptr, "/r", nullptr, &yes, &error));
  EXPECT_EQ(fake_->requests().size() - before, 9u);
  EXPECT_EQ(yes.asked, 0);
}

TEST_F(MSGraphTest, EmptyFilesAreUploadedInOneRequest) {
  start();
  Error error;
  std::optional<Item> item =
      graph_->createFileWithData(Data(), "e", nullptr, nullptr, "/e", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->fileSize(), 0u);
  EXPECT_EQ(item->checksum(), "sha1:DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(fake_->fileData("/e"), "");
  auto calls = graphCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].target, "/v1.0/me/drive/root%3A/e%3A/content");
}

TEST_F(MSGraphTest, ADownloadRedirectedFromHTTPSToPlainHTTPIsRefused) {
  // The fake over TLS, trusted through the test CA.
  const TestCA::Leaf leaf = TestCA::shared().loopbackLeaf();
  setenv("KIV_TEST_CA_FILE", TestCA::shared().certificateFile().c_str(), 1);
  GraphFake::Options options;
  options.certFile = leaf.certificateFile;
  options.keyFile = leaf.keyFile;
  fake_ = std::make_unique<GraphFake>(options);
  MSGraphSettings settings;
  settings.graphRootURL = settings.identityRootURL = "https://127.0.0.1:" + std::to_string(fake_->port());
  settings.environment = env_;
  factory_ = std::make_unique<MSGraphFactory>(settings);
  graph_ = factory_->msGraphWithRefreshToken("graph-refresh-token", false);
  TestHTTPServer plain([](TestHTTPExchange& x) { x.respond(200, "served in the clear"); });
  fake_->setInterceptor([&plain](TestHTTPExchange& x) {
    if (x.request().target.rfind("/v1.0/", 0) != 0) return false;
    x.respond(302, "", {{"Location", plain.url("/download/r")}});
    return true;
  });
  Error error;
  EXPECT_FALSE(graph_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/r", nullptr, &delegate_, &error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(error.code(), kURLErrorUnsupportedURL) << error.fullDescription();
  // Not a transient failure: one attempt, no question, and nothing reached
  // the plain listener.
  EXPECT_EQ(graphCalls().size(), 1u);
  EXPECT_EQ(delegate_.asked, 0);
  EXPECT_TRUE(plain.requests().empty());
  unsetenv("KIV_TEST_CA_FILE");
}

TEST_F(MSGraphTest, ReadsFollowTheRedirectWithoutAuthorization) {
  start();
  const std::string data = bytes(300, 5);
  fake_->putFile("/r", data);
  Error error;
  std::optional<Data> whole =
      graph_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/r", nullptr, &delegate_, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(textOf(*whole), data);
  std::optional<Data> part = graph_->contentsOfRange(ByteRange{50, 100}, nullptr, "/r", nullptr, &delegate_, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_EQ(textOf(*part), data.substr(50, 100));

  auto all = fake_->requests();
  std::vector<TestHTTPRequest> graphReads, downloads;
  for (const auto& r : all) {
    if (r.target.rfind("/v1.0/", 0) == 0) graphReads.push_back(r);
    if (r.target.rfind("/download/", 0) == 0) downloads.push_back(r);
  }
  ASSERT_EQ(graphReads.size(), 2u);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(graphReads[0].target, "/v1.0/me/drive/root%3A/r%3A/content");
  EXPECT_EQ(graphReads[0].header("Range"), std::nullopt);
  EXPECT_EQ(graphReads[1].header("Range"), "bytes=50-149");
  EXPECT_TRUE(graphReads[1].header("Authorization"));
  for (const auto& d : downloads) {
    EXPECT_EQ(d.headerCount("Authorization"), 0u);
    EXPECT_EQ(d.header("Host"), "localhost:" + std::to_string(fake_->port()));
  }
  EXPECT_EQ(downloads[0].header("Range"), std::nullopt);
  EXPECT_EQ(downloads[1].header("Range"), "bytes=50-149");

  // A short answer, and a missing file.
  fake_->setInterceptor([&data](TestHTTPExchange& x) {
    if (x.request().target.rfind("/download/", 0) != 0) return false;
    x.respond(206, data.substr(50, 99));
    return true;
  });
  EXPECT_FALSE(graph_->contentsOfRange(ByteRange{50, 100}, nullptr, "/r", nullptr, &delegate_, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "requested bytes at 50 length 100 but got 99 bytes");
  EXPECT_FALSE(graph_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/missing", nullptr, &delegate_, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(MSGraphTest, FoldersMovesAndRemovals) {
  start();
  Error error;
  std::optional<Item> folder = graph_->createDirectoryWithName("a", nullptr, "/a", &delegate_, &error);
  ASSERT_TRUE(folder) << error.fullDescription();
  EXPECT_EQ(folder->name(), "a");
  EXPECT_TRUE(folder->isDirectory());
  ASSERT_TRUE(graph_->createDirectoryWithName("b c", nullptr, "/a/b c", &delegate_, &error));
  EXPECT_TRUE(fake_->isFolder("/a/b c"));
  auto calls = graphCalls();
  EXPECT_EQ(calls[0].target, "/v1.0/me/drive/root/children");
  EXPECT_EQ(calls[1].target, "/v1.0/me/drive/root%3A/a%3A/children");
  EXPECT_EQ(calls[1].body, "{\"folder\":{},\"name\":\"b c\"}");
  // An existing folder is success at once; a missing parent is not.
  TestRetryDelegate counting;
  ASSERT_TRUE(graph_->createDirectoryWithName("a", nullptr, "/a", &counting, &error));
  EXPECT_EQ(counting.asked, 0);
  EXPECT_FALSE(graph_->createDirectoryWithName("y", nullptr, "/x/y", &delegate_, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);

  fake_->putFile("/a/f", "F");
  Item f;
  f.setName("f");
  ASSERT_TRUE(graph_->moveItem(f, "g", nullptr, "/a", nullptr, "/a/b c", &delegate_, &error))
      << error.fullDescription();
  EXPECT_EQ(fake_->fileData("/a/b c/g"), "F");
  EXPECT_FALSE(fake_->exists("/a/f"));
  const TestHTTPRequest patch = graphCalls().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/v1.0/me/drive/root%3A/a/f");
  EXPECT_EQ(patch.body, "{\"name\":\"g\",\"parentReference\":{\"path\":\"/me/drive/root:/a/b c\"}}");

  ASSERT_TRUE(graph_->removeFileItem(f, "/a/b c/g", &delegate_, &error));
  EXPECT_FALSE(fake_->exists("/a/b c/g"));
  ASSERT_TRUE(graph_->removeFileItem(f, "/a/b c/g", &delegate_, &error));  // already gone
  ASSERT_TRUE(graph_->removeDirectoryItem(*folder, nullptr, "/a", &delegate_, &error));
  EXPECT_FALSE(fake_->exists("/a/b c"));
  EXPECT_EQ(graphCalls().back().method, "DELETE");
}

TEST_F(MSGraphTest, FreeSpace) {
  start();
  Error error;
  EXPECT_EQ(graph_->freeBytesAtPath("/", &delegate_, &error), 5368708096u);
  EXPECT_EQ(graphCalls().back().target, "/v1.0/me/drive");
  GraphFake::Options business;
  business.business = true;
  business.sharePoint = true;
  start(business);
  LogCapture log;
  EXPECT_EQ(graph_->freeBytesAtPath("/", &delegate_, &error), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(graphCalls().back().target, "/v1.0/me/drive");
  EXPECT_EQ(log.count("Microsoft doesn't return quota information for OneDrive Business accounts; ignoring"), 1u);
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target != "/v1.0/me/drive") return false;
    x.respond(200, "{\"driveType\":\"personal\"}", {{"Content-Type", "application/json"}});
    return true;
  });
  EXPECT_FALSE(graph_->freeBytesAtPath("/", &delegate_, &error));
  EXPECT_EQ(error.code(), -1);
}

TEST_F(MSGraphTest, ListingsThatWouldNeverEndFail) {
  GraphFake::Options options;
  options.pageSize = 2;
  start(options);
  for (int i = 0; i < 5; ++i) fake_->putFile("/d" + std::to_string(i), "x");
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  const std::vector<ListingFaultCase> cases = {
      {ListingFault::kRepeatFirstPage, 2,
       "Microsoft Graph listing of / repeats the continuation '" + fake_->graphRoot() +
           "/v1.0/me/drive/root/children?top=1000&$skiptoken=2' at page 2"},
      {ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Microsoft Graph listing of / repeats entries it already gave: 5 pages in a row brought no new entry, up "
       "to page 6 (next '" + fake_->graphRoot() + "/v1.0/me/drive/root/children?top=1000&$skiptoken=2&round=6')"},
      {ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Microsoft Graph listing of / sent %d empty pages in a row that claim more, up to page %d",
                        bound, bound)},
  };
  expectListingFaultsFail(
      cases, "MSGraphErrorDomain", [&](ListingFault f) { fake_->setListingFault(f); },
      [&] { return graphCalls().size(); },
      [&](Error* error) { return static_cast<bool>(list("/", error)); });
}

TEST_F(MSGraphTest, ListingsOfManyOrOverlappingPagesReadWholeAndACancelEndsALongOne) {
  GraphFake::Options options;
  options.pageSize = 7;
  start(options);
  std::set<std::string> names;
  fake_->makeFolder("/d");
  for (int i = 0; i < 400; ++i) {
    names.insert("f" + std::to_string(i));
    fake_->putFile("/d/f" + std::to_string(i), "x");
  }
  expectListingsReadWhole(
      names, [&](ListingFault f) { fake_->setListingFault(f); },
      [&](Error* error) { return namesOf(list("/d", error)); });
  EXPECT_GE(graphCalls().size(), 2u * (400 / 7));

  fake_->setListingFault(ListingFault::kFreshEntriesForever);
  TestRetryDelegate cancelling;
  cancelling.cancelAfterListingPages(30);
  const size_t before = graphCalls().size();
  Error error;
  EXPECT_FALSE(graph_->itemsByNameInDirectoryItem(nullptr, "/d", &cancelling, nullptr, &error));
  EXPECT_EQ(error.domain(), TestRetryDelegate::kCancelDomain);
  EXPECT_EQ(error.code(), -7);
  EXPECT_EQ(graphCalls().size() - before, 30u);
}

TEST_F(MSGraphTest, OnlyGraphsOwnNotFoundMakesAMissingFolder) {
  // The first page fails with a transient error and the delegate refuses
  // to retry with a -2 of its own: that is no missing folder, and no empty
  // listing.
  start();
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (pathOf(x.request().target) != "/v1.0/me/drive/root/children") return false;
    GraphFake::respondError(x, 503, "serviceNotAvailable", "try later");
    return true;
  });
  TestRetryDelegate refusing(false);
  refusing.setRefusal(Error("KeychainErrorDomain", kErrorNotFound, "no such keychain item"));
  Error error;
  bool merged = false;
  EXPECT_FALSE(graph_->itemsByNameInDirectoryItem(nullptr, "/", &refusing, &merged, &error));
  EXPECT_EQ(error.domain(), "KeychainErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  // Graph's own 404 still is a missing folder.
  Error missing;
  auto items = list("/nowhere", &missing);
  ASSERT_TRUE(items) << missing.fullDescription();
  EXPECT_TRUE(items->empty());
}

TEST_F(MSGraphTest, WithoutADelegateCallsFailBeforeAnyRequest) {
  start();
  MSGraphSettings settings;
  settings.graphRootURL = fake_->graphRoot();
  settings.identityRootURL = fake_->graphRoot();
  settings.environment = env_;
  MSGraph graph("graph-refresh-token", false, nullptr, settings);
  Error listing;
  EXPECT_FALSE(graph.itemsByNameInDirectoryItem(nullptr, "/", &delegate_, nullptr, &listing));
  Error removal;
  Item file;
  file.setName("f");
  EXPECT_FALSE(graph.removeFileItem(file, "/f", &delegate_, &removal));
  for (const Error* e : {&listing, &removal}) {
    EXPECT_EQ(e->domain(), "MSGraphErrorDomain");
    EXPECT_EQ(e->code(), -1);
    EXPECT_EQ(e->description(), "delegate may not be nil");
  }
  MSGraphFolderLister lister("graph-refresh-token", false, "/", &delegate_, nullptr, settings);
  Error direct;
  EXPECT_FALSE(lister.itemsByName(&direct));
  EXPECT_EQ(direct.description(), "delegate may not be nil");
  EXPECT_TRUE(fake_->requests().empty());
}

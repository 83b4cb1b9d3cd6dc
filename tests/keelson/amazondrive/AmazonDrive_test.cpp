// The Amazon Drive client against the loopback fake: the set-up through the
// endpoint file or the service, paged listings and their restarts, folder
// creation, uploads and overwrites, reads, moves, removals and free space.
#include "keelson/amazondrive/AmazonDrive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "keelson/amazondrive/AmazonDriveFolderLister.h"
#include "keelson/amazondrive/support/AmazonDriveTestFixture.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/http/support/ListingFaultCases.h"

namespace {

// Names the endpoint file. Clients made with the same value share that file, which is how one
// client's set-up can serve the next.
const std::string kUUID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

class AmazonDriveClientTest : public AmazonDriveTest {
 protected:
  // Each call gives a new client that has not been set up yet, while the factory, with its token
  // cache, and the endpoint file are shared. Tests call it again when they want the set-up to run
  // again, and keep one client when they do not.
  std::unique_ptr<AmazonDrive> client() { return factory_->amazonDriveWithCacheUUID(kUUID, refreshToken_); }

  // The client addresses a folder by the Item's id, not by the path passed beside it, so an id and
  // the directory flag are enough here.
  Item folderItem(const std::string& id) {
    Item item;
    item.setItemId(id);
    item.setIsDirectory(true);
    return item;
  }

  std::string endpointFile() const { return AmazonDriveEndpoint::endpointsFileForCacheUUID(kUUID); }

  size_t endpointRequests() const { return requestsWithPath("/drive/v1/account/endpoint"); }
};

// Gives repeatable content whose bytes differ from one another: bytes(3, 'a') is "aho", since the
// codes go up by 7 from 97 to 104 and 111. The values wrap around within a char, so longer strings
// repeat after 256 bytes.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  // Two hex digits and the terminating zero that snprintf writes. An MD5 of 16 bytes gives 32
  // characters.
  char text[3];
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(text, sizeof text, "%02x", digest[i]);
    out += text;
  }
  return out;
}

}  // namespace

TEST_F(AmazonDriveClientTest, TheFirstSetUpAsksTheServiceAndLaterOnesReadTheFile) {
  auto first = client();
  EXPECT_EQ(first->itemFSDescription(), "amazondrive");
  EXPECT_TRUE(first->canRemoveDirectoriesAtomically());
  EXPECT_TRUE(first->usesFolderIds());
  EXPECT_TRUE(first->enforcesUniqueFilenames());
  EXPECT_TRUE(fake_->requests().empty());  // made without a request

  Error error;
  std::optional<Item> root = first->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(root) << error.fullDescription();
  EXPECT_EQ(root->itemId(), fake_->rootId());
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
  // The set-up takes two requests, one for the service addresses and one for the root folder's id.
  // Both results go into the file, so a client that reads it needs neither request.
  EXPECT_EQ(endpointRequests(), 1u);
  EXPECT_EQ(requestsWithPath("/drive/v1/nodes/?filters=isRoot:true"), 1u);
  std::ifstream in(endpointFile());
  EXPECT_EQ(nlohmann::json::parse(in),
            nlohmann::json({{"metadataURL", AmazonDriveFake::metadataURL()},
                            {"contentURL", AmazonDriveFake::contentURL()},
                            {"rootFolderId", fake_->rootId()}}));

  // Set up once per client; a second client reads the file.
  ASSERT_TRUE(first->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error));
  // This is a new client, so its set-up runs while it lists the folder. The two counters below
  // stay at 1, which shows that it took the addresses and the root id from the file.
  ASSERT_TRUE(client()->itemsByNameInDirectoryItem(&*root, "/", nullptr, nullptr, &error)) << error.fullDescription();
  EXPECT_EQ(endpointRequests(), 1u);
  EXPECT_EQ(requestsWithPath("/drive/v1/nodes/?filters=isRoot:true"), 1u);
}

TEST_F(AmazonDriveClientTest, AnEndpointFileThatCannotServeIsReplacedFromTheService) {
  const std::string good = AmazonDriveFake::contentURL();
  // The first two files are well-formed JSON with addresses that must not be used, and the other
  // two cannot be parsed at all. In every case the file counts as unreadable and the set-up falls
  // back to the service instead of failing.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"foreign host", nlohmann::json({{"metadataURL", std::string("https://") + kForeignHost + "/drive/v1/"},
                                       {"contentURL", good},
                                       {"rootFolderId", "stolen"}})
                           .dump()},
      {"not https", nlohmann::json({{"metadataURL", "http://cdws.us-east-1.amazonaws.com/drive/v1/"},
                                    {"contentURL", good},
                                    {"rootFolderId", "r"}})
                        .dump()},
      {"corrupt", "{\"metadataURL\":"},
      {"not UTF-8", "\xc3\x28"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // The test writes the file before a client has had occasion to create its directory, so the
    // directory has to be made here.
    std::filesystem::create_directories(std::filesystem::path(endpointFile()).parent_path());
    std::ofstream(endpointFile(), std::ios::binary | std::ios::trunc) << text;
    const size_t before = endpointRequests();
    LogCapture log;
    Error error;
    // A new client is needed for each file, because one that is already set up does not go back to
    // it.
    std::optional<Item> root = client()->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
    ASSERT_TRUE(root) << error.fullDescription();
    EXPECT_EQ(root->itemId(), fake_->rootId());
    EXPECT_EQ(endpointRequests(), before + 1);
    EXPECT_EQ(log.count("failed to read cached Amazon Cloud Drive endpoint"), 1u);
    // Reading the file back through the endpoint class shows that the bad text was replaced. If it
    // were left in place, later clients would have to ask the service again.
    std::optional<AmazonDriveEndpoint> rewritten = AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &error);
    ASSERT_TRUE(rewritten) << error.fullDescription();
    EXPECT_EQ(rewritten->metadataURL().absoluteString(), AmazonDriveFake::metadataURL());
  }
  // The file named this host with a complete address, so the check shows that the address was
  // rejected before a request could carry the token there.
  EXPECT_EQ(requestsTo(kForeignHost), 0u);
}

TEST_F(AmazonDriveClientTest, TheServicesAddressesMustBeItsOwn) {
  struct Row {
    nlohmann::json answer;
    std::string description;
  };
  // The service answers with metadataUrl and contentUrl, while the errors speak of metadataURL and
  // contentURL. A value of the wrong type, such as the number 3, is reported as missing, and an
  // address with a foreign host or without https as invalid.
  const std::vector<Row> rows = {
      {{{"metadataUrl", AmazonDriveFake::metadataURL()}}, "missing contentURL"},
      {{{"contentUrl", AmazonDriveFake::contentURL()}, {"metadataUrl", 3}}, "missing metadataURL"},
      {{{"contentUrl", AmazonDriveFake::contentURL()},
        {"metadataUrl", std::string("https://") + kForeignHost + "/drive/v1/"}},
       std::string("invalid metadataURL https://") + kForeignHost + "/drive/v1/"},
      {{{"contentUrl", "http://content-na.drive.amazonaws.com/cdproxy/"}, {"metadataUrl", AmazonDriveFake::metadataURL()}},
       "invalid contentURL http://content-na.drive.amazonaws.com/cdproxy/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    fake_->setEndpointAnswer(row.answer);
    Error error;
    EXPECT_FALSE(client()->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), row.description);
    // Nothing may be stored after a failed set-up, since the next client would otherwise start
    // from the bad answer.
    EXPECT_FALSE(std::filesystem::exists(endpointFile()));
  }
  EXPECT_EQ(requestsTo(kForeignHost), 0u);

  // No root folder: -2, and the client stays unset, so the next call asks
  // again.
  fake_->setEndpointAnswer(std::nullopt);
  // The addresses are good again and the root query alone is scripted, with an empty result. The
  // failure therefore comes from the second step of the set-up.
  script("/drive/v1/nodes/?filters", {{200, R"({"count":0,"data":[]})", "application/json"}});
  auto drive = client();
  Error error;
  EXPECT_FALSE(drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "root folder not found");
  fake_->setInterceptor(nullptr);
  // The same client succeeds once the script is gone, so the earlier failure was not remembered as
  // a finished set-up.
  EXPECT_TRUE(drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
}

// The account's document is a small answer also when the set-up happens
// inside a read with a far larger bound (a trees pack's, here): one byte
// past the bound ends the read with the size error, before anything else is
// asked or stored; an answer of exactly the bound is used.
TEST_F(AmazonDriveClientTest, TheEndpointAnswerHasTheSmallAnswersBoundInsideAnyRead) {
  const std::string id = fake_->addNode(fake_->rootId(), "pack", "pack bytes", false);
  Item item;
  item.setItemId(id);
  // Builds an answer whose JSON text is exactly size bytes long. It measures the document with
  // empty padding and fills up the rest with spaces, which JSON does not escape, so one space adds
  // one byte: a document of 200 bytes asked to be 1000 gets 800 spaces. The size must not be
  // smaller than the bare document.
  auto endpointOfSize = [](uint64_t size) {
    nlohmann::json answer = {{"customerExists", true},
                             {"contentUrl", AmazonDriveFake::contentURL()},
                             {"metadataUrl", AmazonDriveFake::metadataURL()},
                             {"padding", ""}};
    answer["padding"] = std::string(size - answer.dump().size(), ' ');
    return answer;
  };
  const uint64_t bound = HTTPConnection::kMaxSmallResponseBodySize;
  // The scope stays open to the end of the test, so both reads below run under the large limit.
  // The set-up nested in them has to apply its own smaller one.
  ResponseBodyLimitScope packRead(300 * 1024 * 1024);

  fake_->setEndpointAnswer(endpointOfSize(bound + 1));
  Error error;
  EXPECT_FALSE(client()->contentsOfRange(ByteRange::wholeFile(), &item, "/pack", nullptr, nullptr, &error));
  EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain");
  EXPECT_NE(error.description().find("GET https://drive.amazonaws.com/drive/v1/account/endpoint"), std::string::npos)
      << error.description();
  EXPECT_NE(error.description().find(std::to_string(bound + 1) + " bytes, more than the " + std::to_string(bound)),
            std::string::npos)
      << error.description();
  EXPECT_EQ(endpointRequests(), 1u);
  // Neither the root folder nor the file's content was requested, so the read stopped at the
  // oversized answer.
  EXPECT_EQ(requestsWithPath("/drive/v1/nodes/"), 0u);
  EXPECT_EQ(requestsWithPath("/cdproxy/"), 0u);
  EXPECT_FALSE(std::filesystem::exists(endpointFile()));

  fake_->setEndpointAnswer(endpointOfSize(bound));
  // A fresh client repeats the whole set-up, this time with an answer of exactly the bound. The
  // limit is inclusive.
  std::optional<Data> data = client()->contentsOfRange(ByteRange::wholeFile(), &item, "/pack", nullptr, nullptr, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(stringFromData(*data), "pack bytes");
  EXPECT_EQ(endpointRequests(), 2u);
  EXPECT_TRUE(std::filesystem::exists(endpointFile()));
}

TEST_F(AmazonDriveClientTest, ListingsComeInPagesOfAHundred) {
  const std::string folder = fake_->addNode(fake_->rootId(), "objects", "", true);
  // The content length is i % 7, so f3 has 3 bytes. The size and checksum expected further down
  // follow from that.
  for (int i = 0; i < 250; ++i) fake_->addNode(folder, "f" + std::to_string(i), bytes(i % 7, 'a'), false);
  fake_->addNode(folder, "sub", "", true);
  Error error;
  // Starts out true so that the false expected below can only have been written by the call.
  bool merged = true;
  Item dir = folderItem(folder);
  std::optional<ItemsByName> items = client()->itemsByNameInDirectoryItem(&dir, "/objects", nullptr, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_FALSE(merged);
  EXPECT_EQ(items->size(), 251u);
  std::vector<std::string> pages;
  for (const TestHTTPRequest& r : fake_->requests()) {
    if (r.target.find("/children") != std::string::npos) pages.push_back(r.target);
  }
  const std::string base = "/drive/v1/nodes/" + folder + "/children";
  // 250 files and one folder make 251 entries, so three pages of 100, 100 and 51. The continuation
  // token "tok/1==" must be percent-encoded in the query, with %2F for the slash and %3D for each
  // equals sign.
  EXPECT_EQ(pages, (std::vector<std::string>{base + "?limit=100", base + "?startToken=tok%2F1%3D%3D&limit=100",
                                             base + "?startToken=tok%2F2%3D%3D&limit=100"}));
  const Item& file = items->at("f3");
  EXPECT_FALSE(file.isDirectory());
  EXPECT_EQ(file.fileSize(), 3u);
  EXPECT_EQ(file.parentId(), folder);
  EXPECT_TRUE(file.itemId());
  EXPECT_EQ(file.checksum(), "md5:" + md5Hex(bytes(3, 'a')));
  ASSERT_TRUE(file.fileLastModified());
  EXPECT_DOUBLE_EQ(file.fileLastModified()->timeIntervalSince1970(), 1431445838.123);
  EXPECT_TRUE(items->at("sub").isDirectory());
  EXPECT_FALSE(items->at("sub").checksum());
}

TEST_F(AmazonDriveClientTest, PagesAreReadAsTheServiceWritesThem) {
  auto formatter = AmazonDriveFolderLister::newDateFormatter();
  // The page mixes the forms that the parser has to accept: count and size as strings or as
  // numbers, and entries without parents, date or checksum.
  const std::string page = R"({"count":"4","nextToken":"n1","data":[
    {"id":"a","name":"one","kind":"FILE","parents":["p0","p1"],"modifiedDate":"2014-03-07T22:31:12.173Z",
     "contentProperties":{"size":"12345678901","md5":"0123456789abcdef0123456789abcdef"}},
    {"id":"b","name":"two","kind":"FILE","contentProperties":{"size":5}},
    {"id":"c","kind":"FILE"},
    {"id":"d","name":"dir","kind":"FOLDER","parents":["p1"]}]})";
  Error error;
  std::optional<AmazonDriveFolderLister::Page> p = AmazonDriveFolderLister::pageFromData(dataFromString(page), *formatter, &error);
  ASSERT_TRUE(p) << error.fullDescription();
  // entryCount includes the entry without a name, although items leaves it out. A listing can thus
  // compare what it received with the service's count without taking a skipped entry for a missing
  // one.
  EXPECT_EQ(p->entryCount, 4u);
  EXPECT_EQ(p->count, 4);
  EXPECT_EQ(p->nextToken, "n1");
  ASSERT_EQ(p->items.size(), 3u);  // the one without a name is skipped
  const Item& one = p->items[0];
  EXPECT_EQ(one.itemId(), "a");
  // With two parents, p0 and p1, the last one is taken.
  EXPECT_EQ(one.parentId(), "p1");
  // The size is larger than 32 bits can hold, so a narrower conversion on the way would show up
  // here.
  EXPECT_EQ(one.fileSize(), 12345678901u);
  EXPECT_EQ(one.checksum(), "md5:0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(one.fileLastModified());
  EXPECT_DOUBLE_EQ(one.fileLastModified()->timeIntervalSince1970(), 1394231472.173);
  EXPECT_EQ(p->items[1].fileSize(), 5u);
  EXPECT_FALSE(p->items[1].checksum());
  EXPECT_FALSE(p->items[1].fileLastModified());
  EXPECT_TRUE(p->items[2].isDirectory());

  // An array at the top level, an object without data, and data that is not an array are all
  // errors. Reading them as an empty page would make a folder look empty.
  for (const std::string bad : {"[]", R"({"count":1})", R"({"data":{}})"}) {
    EXPECT_FALSE(AmazonDriveFolderLister::pageFromData(dataFromString(bad), *formatter, &error)) << bad;
    EXPECT_EQ(error.code(), -1);
  }
}

TEST_F(AmazonDriveClientTest, ADuplicateNameOnALaterPageReplacesTheEarlierEntry) {
  const std::string folder = fake_->addNode(fake_->rootId(), "f", "", true);
  // Returning false leaves a request to the fake, so the set-up and the grant work as usual and
  // just the children pages are made up here.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    const std::string& t = x.request().target;
    if (t.find("/children") == std::string::npos) return false;
    const bool second = t.find("startToken=") != std::string::npos;
    // Both pages claim a count of 3, and together they deliver 2 + 1 = 3 entries. The total is
    // therefore right and no restart follows, even though the result holds two names.
    nlohmann::json page = {{"count", 3},
                           {"data",
                            second ? nlohmann::json::array({{{"id", "late"}, {"name", "same"}, {"kind", "FILE"}}})
                                   : nlohmann::json::array({{{"id", "early"}, {"name", "same"}, {"kind", "FILE"}},
                                                            {{"id", "x"}, {"name", "other"}, {"kind", "FILE"}}})}};
    if (!second) page["nextToken"] = "next";
    x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
    return true;
  });
  LogCapture log;
  Error error;
  Item dir = folderItem(folder);
  std::optional<ItemsByName> items = client()->itemsByNameInDirectoryItem(&dir, "/f", nullptr, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(items->at("same").itemId(), "late");
  EXPECT_EQ(log.count("duplicate item named same in /f"), 1u);
}

TEST_F(AmazonDriveClientTest, ListingsRestartAfterAShortCountOrAnExpiredToken) {
  const std::string folder = fake_->addNode(fake_->rootId(), "f", "", true);
  for (int i = 0; i < 150; ++i) fake_->addNode(folder, "n" + std::to_string(i), "x", false);
  Item dir = folderItem(folder);

  // The first continuation token is refused once as expired.
  auto refused = std::make_shared<std::atomic<int>>(0);
  fake_->setInterceptor([refused](TestHTTPExchange& x) {
    // The first test short-circuits, so the counter moves only for requests that carry a
    // continuation token. The first of those is refused, and from the second on they go to the
    // fake.
    if (x.request().target.find("startToken=") == std::string::npos || (*refused)++ > 0) return false;
    AmazonDriveFake::respondError(x, 400, "Next token is expired");
    return true;
  });
  Error error;
  std::optional<ItemsByName> items = client()->itemsByNameInDirectoryItem(&dir, "/f", nullptr, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  // The restart begins again from the first page. The 100 entries read before the refusal must not
  // be added to the result a second time or upset the total.
  EXPECT_EQ(items->size(), 150u);
  EXPECT_EQ(env_->pauses(), std::vector<double>{5});

  // Pages that always deliver fewer entries than their count: restarted
  // up to the bound, then the count mismatch is the error.
  script("/drive/v1/nodes/" + folder + "/children",
         {{200, R"({"count":3,"data":[{"id":"a","name":"a","kind":"FILE"}]})", "application/json"}});
  // The earlier listing left a pause of 5 seconds in the old environment. A new one starts with an
  // empty record, and the factory is rebuilt so that it works with it.
  env_ = std::make_shared<FakeServiceEnvironment>();
  settings_.environment = env_;
  factory_ = std::make_unique<AmazonDriveFactory>(settings_);
  EXPECT_FALSE(client()->itemsByNameInDirectoryItem(&dir, "/f", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "actual total 1 is not equal to expected total 3");
  // One pass takes a single page here, so the first pass and its kMaxRestarts repeats give that
  // many requests plus one, with a pause of 5 seconds before each repeat.
  EXPECT_EQ(scriptedCalls_->load(), static_cast<size_t>(AmazonDriveFolderLister::kMaxRestarts + 1));
  EXPECT_EQ(env_->pauses(), std::vector<double>(AmazonDriveFolderLister::kMaxRestarts, 5));

  // A cancel during the pause ends the listing with the cancel.
  TestRetryDelegate delegate(true);
  // The short-count script is still in force, so without the cancel this listing would go through
  // its restarts and end with the count mismatch.
  delegate.cancel();
  EXPECT_FALSE(client()->itemsByNameInDirectoryItem(&dir, "/f", &delegate, nullptr, &error));
  EXPECT_EQ(error.code(), -7);
}

TEST_F(AmazonDriveClientTest, AFolderThatIsGoneListsEmptyAndOneWithoutIdFails) {
  Error error;
  Item gone = folderItem("no-such-node");
  // A not-found answer to a listing is turned into an empty result and not an error. Callers
  // cannot tell a missing folder from an empty one by this method.
  std::optional<ItemsByName> items = client()->itemsByNameInDirectoryItem(&gone, "/gone", nullptr, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(items->empty());

  Item noId;
  noId.setIsDirectory(true);
  // An Item without an id is a mistake of the caller and not a missing folder. It must fail,
  // because an empty result would be taken as a fact about the folder.
  EXPECT_FALSE(client()->itemsByNameInDirectoryItem(&noId, "/x", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "folderId is nil!");
}

TEST_F(AmazonDriveClientTest, CreatingFolders) {
  auto drive = client();
  Error error;
  Item root = *drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  std::optional<Item> made = drive->createDirectoryWithName("Kiv Backup Data", &root, "/Kiv Backup Data", nullptr, &error);
  ASSERT_TRUE(made) << error.fullDescription();
  // The fake's own tree is asked, so the new folder is checked independently of the Item that the
  // client returned.
  std::optional<AmazonDriveFake::Node> node = fake_->nodeAtPath("/Kiv Backup Data");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->folder);
  EXPECT_EQ(made->itemId(), node->id);
  EXPECT_EQ(made->parentId(), fake_->rootId());
  EXPECT_EQ(made->name(), "Kiv Backup Data");
  EXPECT_TRUE(made->isDirectory());
  const TestHTTPRequest post = fake_->requests().back();
  EXPECT_EQ(post.target, "/drive/v1/nodes");
  EXPECT_EQ(post.header("Content-Type"), "application/json");

  // It exists: the existing folder's id.
  std::optional<Item> again = drive->createDirectoryWithName("Kiv Backup Data", &root, "/Kiv Backup Data", nullptr, &error);
  ASSERT_TRUE(again) << error.fullDescription();
  // The service answers the second creation with a 409 that names the existing node, and the
  // client takes the id from there. Creating a folder can therefore be repeated, and the root
  // still has one child afterwards.
  EXPECT_EQ(again->itemId(), node->id);
  EXPECT_EQ(fake_->children(fake_->rootId()).size(), 1u);

  // A 409 without the node id: an Item without id, whose listing fails.
  script("/drive/v1/nodes", {amazonError(409, "exists", "NAME_ALREADY_EXISTS")});
  std::optional<Item> blind = drive->createDirectoryWithName("x", &root, "/x", nullptr, &error);
  ASSERT_TRUE(blind) << error.fullDescription();
  EXPECT_FALSE(blind->itemId());
  fake_->setInterceptor(nullptr);
  // The missing id surfaces at the next use. A listing through this Item fails instead of
  // reporting an empty folder, so callers should not treat a successful creation as proof that an
  // id is there.
  EXPECT_FALSE(drive->itemsByNameInDirectoryItem(&*blind, "/x", nullptr, nullptr, &error));
  EXPECT_EQ(error.description(), "folderId is nil!");

  // Another 409 is a failure.
  script("/drive/v1/nodes", {amazonError(409, "busy", "OTHER")});
  // The service code decides, not the status: a 409 is taken as an existing folder when it says
  // NAME_ALREADY_EXISTS, and any other code makes it an error.
  EXPECT_FALSE(drive->createDirectoryWithName("y", &root, "/y", nullptr, &error));
  EXPECT_EQ(error.code(), 409);
}

TEST_F(AmazonDriveClientTest, UploadsOverwritesAndReads) {
  auto drive = client();
  Error error;
  Item root = *drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  const std::string data = bytes(5000, 'q');
  // The name contains a space and quotation marks, which have to be escaped on the way out.
  // Looking the node up under the plain name shows that it arrived unchanged.
  std::optional<Item> file =
      drive->createFileWithData(dataFromString(data), "a \"b\".dat", &root, nullptr, "/a \"b\".dat", nullptr, nullptr,
                                &error);
  ASSERT_TRUE(file) << error.fullDescription();
  std::optional<AmazonDriveFake::Node> node = fake_->nodeAtPath("/a \"b\".dat");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->data, data);
  EXPECT_EQ(file->itemId(), node->id);
  EXPECT_EQ(file->parentId(), fake_->rootId());
  EXPECT_EQ(file->fileSize(), 5000u);
  // The Item is dated by the environment's clock, which stands still here, so the two can be
  // compared exactly.
  EXPECT_EQ(file->fileLastModified(), env_->now());
  ASSERT_TRUE(file->checksum());
  EXPECT_EQ(file->checksum()->substr(0, 4), "md5:");
  const TestHTTPRequest upload = fake_->requests().back();
  EXPECT_EQ(upload.target, "/cdproxy/nodes?suppress=deduplication");
  EXPECT_EQ(upload.header("Host"), AmazonDriveFake::kContentHost);

  // The name exists: the node is overwritten, and the Item has no checksum.
  const std::string second = bytes(300, 'z');
  std::optional<Item> replaced = drive->createFileWithData(dataFromString(second), "a \"b\".dat", &root, nullptr,
                                                           "/a \"b\".dat", nullptr, nullptr, &error);
  ASSERT_TRUE(replaced) << error.fullDescription();
  EXPECT_EQ(replaced->itemId(), node->id);
  // After an overwrite the checksum is left unset. Carrying on the one from the first upload would
  // describe content that is no longer there.
  EXPECT_FALSE(replaced->checksum());
  EXPECT_EQ(fake_->node(node->id)->data, second);
  EXPECT_EQ(fake_->requests().back().method, "PUT");
  // The new upload was refused because of the name, and the refusal's node id leads to this PUT.
  // The id stays the same, so Items that already refer to the file remain usable.
  EXPECT_EQ(fake_->requests().back().target, "/cdproxy/nodes/" + node->id + "/content");

  // With the existing Item: straight to the overwrite.
  const size_t before = fake_->requests().size();
  ASSERT_TRUE(drive->createFileWithData(dataFromString("tiny"), "a \"b\".dat", &root, &*replaced, "/a \"b\".dat",
                                        nullptr, nullptr, &error));
  // One request, so the upload that would have ended in a name conflict is skipped when the caller
  // passes the existing Item.
  EXPECT_EQ(fake_->requests().size(), before + 1);
  EXPECT_EQ(fake_->node(node->id)->data, "tiny");

  // Reads: the whole file, and a range.
  Item item = *replaced;
  std::optional<Data> whole = drive->contentsOfRange(ByteRange::wholeFile(), &item, "/x", nullptr, nullptr, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(stringFromData(*whole), "tiny");
  EXPECT_FALSE(fake_->requests().back().header("Range"));
  // The range is an offset and a length, whereas the Range header names the first and last byte.
  // Offset 1 with length 2 becomes bytes=1-2 and gives "in" out of "tiny".
  std::optional<Data> part = drive->contentsOfRange(ByteRange{1, 2}, &item, "/x", nullptr, nullptr, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_EQ(stringFromData(*part), "in");
  EXPECT_EQ(fake_->requests().back().header("Range"), "bytes=1-2");

  // A missing file is -2.
  Item missing;
  missing.setItemId("no-such-node");
  EXPECT_FALSE(drive->contentsOfRange(ByteRange::wholeFile(), &missing, "/m", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(AmazonDriveClientTest, AShortRangeAnswerFails) {
  const std::string id = fake_->addNode(fake_->rootId(), "f", bytes(100, 'a'), false);
  // The status says that the range was served, but the body has 9 bytes and 10 were asked for. The
  // client has to compare the length itself, or the caller would receive cut-off data as a
  // success.
  script("/cdproxy/", {{206, "123456789", "application/octet-stream"}});
  Item item;
  item.setItemId(id);
  Error error;
  EXPECT_FALSE(client()->contentsOfRange(ByteRange{0, 10}, &item, "/f", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "requested bytes at 0 length 10 but got 9 bytes");
  EXPECT_EQ(fake_->requests().back().header("Range"), "bytes=0-9");
}

TEST_F(AmazonDriveClientTest, UploadAnswersThatAreNotRight) {
  auto drive = client();
  Error error;
  Item root = *drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  // A real node in the fake, whose id the first scripted answer hands out as the one just
  // uploaded. The removal that follows a wrong MD5 then has something to act on.
  const std::string stray = fake_->addNode(fake_->rootId(), "stray", "x", false);
  struct Row {
    std::string name;
    AmazonReply reply;
    int64_t code;
    std::string description;
  };
  // An upload is accepted only if the answer agrees with what was sent: the checksum, the parent
  // and the presence of an id. In the last row the name is taken, but without a node id there is
  // nothing to overwrite, so the conflict becomes an error.
  const std::vector<Row> rows = {
      {"wrong MD5",
       {201, nlohmann::json({{"id", stray}, {"parents", {fake_->rootId()}}, {"contentProperties", {{"md5", "00ff"}}}}).dump(),
        "application/json"},
       500, "invalid received MD5 for just-uploaded file /u"},
      {"another parent",
       {201, nlohmann::json({{"id", "z"}, {"parents", {"elsewhere"}}}).dump(), "application/json"}, -1,
       "parent id of newly-created item [\"elsewhere\"] doesn't match expected parent id " + fake_->rootId() + "!"},
      {"no id", {201, nlohmann::json({{"parents", {fake_->rootId()}}}).dump(), "application/json"}, -1,
       "Missing item ID for just-created file /u"},
      {"409 without node id", amazonError(409, "exists", "NAME_ALREADY_EXISTS"), -1,
       "missing nodeId; can't overwrite /u"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The prefix ends in a question mark, so it matches the upload and neither the overwrite under
    // /cdproxy/nodes/ nor the trash call. Those still reach the fake.
    script("/cdproxy/nodes?", {row.reply});
    EXPECT_FALSE(drive->createFileWithData(dataFromString("data"), "u", &root, nullptr, "/u", nullptr, nullptr, &error));
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.description(), row.description);
  }
  // The upload with the wrong MD5 was moved to the trash.
  EXPECT_TRUE(fake_->node(stray)->trashed);
}

TEST_F(AmazonDriveClientTest, MovesRemovalsAndFreeSpace) {
  auto drive = client();
  Error error;
  Item root = *drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  const std::string a = fake_->addNode(fake_->rootId(), "a", "", true);
  const std::string b = fake_->addNode(fake_->rootId(), "b", "", true);
  const std::string f = fake_->addNode(a, "f", "12345", false);
  Item file;
  file.setItemId(f);
  file.setName("f");
  Item from = folderItem(a), to = folderItem(b);
  ASSERT_TRUE(drive->moveItem(file, "f", &from, "/a", &to, "/b", nullptr, &error)) << error.fullDescription();
  // The new parent replaces the old one. If a were still listed, the file would appear in both
  // folders.
  EXPECT_EQ(fake_->node(f)->parents, std::vector<std::string>{b});
  // Already there: the service's 400 "already has parent" is success.
  EXPECT_TRUE(drive->moveItem(file, "f", &from, "/a", &to, "/b", nullptr, &error)) << error.fullDescription();

  // Removing means moving to the trash: the node still exists afterwards with its trashed flag
  // set, and the request is a PUT, not a DELETE.
  ASSERT_TRUE(drive->removeFileItem(file, "/b/f", nullptr, &error)) << error.fullDescription();
  EXPECT_TRUE(fake_->node(f)->trashed);
  EXPECT_EQ(fake_->requests().back().method, "PUT");
  EXPECT_EQ(fake_->requests().back().target, "/drive/v1/trash/" + f);
  // In the trash already (409), or not found (404): removed all the same.
  EXPECT_TRUE(drive->removeFileItem(file, "/b/f", nullptr, &error)) << error.fullDescription();
  Item ghost;
  ghost.setItemId("no-such-node");
  EXPECT_TRUE(drive->removeFileItem(ghost, "/g", nullptr, &error)) << error.fullDescription();
  Item folder = folderItem(a);
  // The directory goes to the trash with one request for the folder itself, in line with
  // canRemoveDirectoriesAtomically().
  EXPECT_TRUE(drive->removeDirectoryItem(folder, &root, "/a", nullptr, &error));
  EXPECT_TRUE(fake_->node(a)->trashed);
  // Another refusal is a failure.
  script("/drive/v1/trash/", {amazonError(403, "no")});
  // A 403 is not one of the answers that mean the node is gone already, so it has to reach the
  // caller. Swallowing it would report a removal that did not take place.
  EXPECT_FALSE(drive->removeFileItem(to, "/b", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorForbidden);
  fake_->setInterceptor(nullptr);

  std::optional<uint64_t> free = drive->freeBytesAtPath("/", nullptr, &error);
  ASSERT_TRUE(free) << error.fullDescription();
  // The 5 bytes are those of f, which is in the trash by now, so trashed content still counts as
  // used. The two folders add nothing.
  EXPECT_EQ(*free, 5000000000000ull - 5);

  // These operations have nothing to do for this service and report success: an object always
  // counts as restored, and a restore request does not start one. removeItemById is different and
  // fails, so callers have to remove through an Item.
  EXPECT_TRUE(drive->updateFingerprintWithTargetConnectionDelegate(nullptr, &error));
  EXPECT_EQ(drive->isObjectRestoredAtPath("/x", nullptr, &error), true);
  bool restoring = false;
  EXPECT_TRUE(drive->restoreObjectAtPath("/x", 1, 0, &restoring, nullptr, &error));
  EXPECT_FALSE(restoring);
  EXPECT_FALSE(drive->removeItemById(f, nullptr, &error));
  EXPECT_EQ(error.description(), "removeItemById not implemented");

  std::optional<nlohmann::json> profile = drive->aboutWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(profile) << error.fullDescription();
  EXPECT_EQ((*profile)["user_id"], "amzn1.account.FAKE");
}

TEST_F(AmazonDriveClientTest, ListingsThatWouldNeverEndFail) {
  const std::string folder = fake_->addNode(fake_->rootId(), "objects", "", true);
  for (int i = 0; i < 3; ++i) fake_->addNode(folder, "f" + std::to_string(i), "x", false);
  auto drive = client();
  Error setUp;
  // The set-up and the first grant are finished here, so the faults below meet a client that has
  // just the listing left to do.
  ASSERT_TRUE(drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &setUp)) << setUp.fullDescription();
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  // The number is how many pages may be requested before the listing gives up. In the second case
  // page 1 brings the three files and pages 2 to 6 bring nothing new, which makes 5 pages in a row
  // and 6 requests. The counts also show that these errors do not lead to a restart.
  const std::vector<ListingFaultCase> cases = {
      {ListingFault::kRepeatFirstPage, 2,
       "Amazon Drive listing of /objects repeats the continuation 'tok/first==' at page 2"},
      {ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Amazon Drive listing of /objects repeats entries it already gave: 5 pages in a row brought no new entry, "
       "up to page 6"},
      {ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Amazon Drive listing of /objects sent %d empty pages in a row that claim more, up to page %d",
                        bound, bound)},
  };
  const std::string children = "/drive/v1/nodes/" + folder + "/children";
  expectListingFaultsFail(
      cases, "AmazonDriveErrorDomain", [&](ListingFault f) { fake_->setListingFault(f); },
      [&] { return requestsWithPath(children); },
      [&](Error* error) {
        bool merged = true;
        Item dir = folderItem(folder);
        return drive->itemsByNameInDirectoryItem(&dir, "/objects", nullptr, &merged, error).has_value();
      });
}

class AmazonDriveSmallPagesTest : public AmazonDriveClientTest {
 protected:
  // A small page turns a moderate number of files into a long listing, so the loop checks meet
  // many honest pages.
  void fakeOptions(AmazonDriveFake::Options& options) override { options.pageSize = 7; }
};

TEST_F(AmazonDriveSmallPagesTest, ListingsOfManyOrOverlappingPagesReadWholeAndACancelEndsALongOne) {
  const std::string folder = fake_->addNode(fake_->rootId(), "objects", "", true);
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.insert("f" + std::to_string(i));
    fake_->addNode(folder, "f" + std::to_string(i), "x", false);
  }
  auto drive = client();
  Error setUp;
  ASSERT_TRUE(drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &setUp)) << setUp.fullDescription();
  const std::string children = "/drive/v1/nodes/" + folder + "/children";
  Item dir = folderItem(folder);
  LogCapture log;
  // Overlapping pages add up to the folder's count: no restart, and no
  // entry taken for a duplicate name.
  expectListingsReadWhole(
      names, [&](ListingFault f) { fake_->setListingFault(f); },
      [&](Error* error) {
        bool merged = true;
        return namesOf(drive->itemsByNameInDirectoryItem(&dir, "/objects", &yes_, &merged, error));
      });
  // 43 pages of 7, then 75 that move on by 4 each.
  EXPECT_EQ(requestsWithPath(children), 43u + 75u);
  // A restart pauses first, so an empty record shows that neither listing was started over.
  EXPECT_TRUE(env_->pauses().empty());
  EXPECT_EQ(log.count("duplicate item named"), 0u) << log.all();

  // Every page brings new entries under a new continuation, so none of the checks for repeated or
  // empty pages applies. The delegate's cancel is what ends this listing.
  fake_->setListingFault(ListingFault::kFreshEntriesForever);
  TestRetryDelegate cancelling;
  cancelling.cancelAfterListingPages(30);
  const size_t before = requestsWithPath(children);
  Error error;
  EXPECT_FALSE(drive->itemsByNameInDirectoryItem(&dir, "/objects", &cancelling, nullptr, &error));
  EXPECT_EQ(error.domain(), TestRetryDelegate::kCancelDomain);
  EXPECT_EQ(error.code(), -7);
  // The delegate is consulted between pages, so the cancel after 30 pages takes effect before a
  // 31st is requested.
  EXPECT_EQ(requestsWithPath(children) - before, 30u);
}

TEST_F(AmazonDriveClientTest, OnlyTheServicesOwnNotFoundCountsAsRemoved) {
  auto drive = client();
  Error error;
  ASSERT_TRUE(drive->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  const std::string f = fake_->addNode(fake_->rootId(), "f", "12345", false);
  Item file;
  file.setItemId(f);
  file.setName("f");
  // A server error the delegate refuses to retry with a -2 of its own: the
  // file is not gone.
  script("/drive/v1/trash/", {amazonError(503, "unavailable")});
  TestRetryDelegate refusing(false);
  // The refusal has the same code as a missing node but another domain. Removal treats not found
  // as done, so it has to look at the domain as well as the code; by the code alone, this failure
  // would pass for a successful removal.
  refusing.setRefusal(Error("KeychainErrorDomain", kErrorNotFound, "no such keychain item"));
  EXPECT_FALSE(drive->removeFileItem(file, "/f", &refusing, &error));
  // The delegate's error comes through unchanged, and the node is still outside the trash.
  EXPECT_EQ(error.domain(), "KeychainErrorDomain") << error.fullDescription();
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_FALSE(fake_->node(f)->trashed);
}

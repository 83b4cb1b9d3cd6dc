// The Dropbox storage adapter against the loopback Dropbox fake: paged
// listings and their entries, downloads, uploads with the content-hash
// check, folders, moves, deletes and free space.
#include "keelson/dropbox/Dropbox.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/dropbox/support/DropboxFake.h"
#include "keelson/http/support/TestHome.h"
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

nlohmann::json bodyOf(const TestHTTPRequest& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class DropboxTest : public ::testing::Test {
 protected:
  void start(DropboxFake::Options options = DropboxFake::Options()) {
    fake_ = std::make_unique<DropboxFake>(options);
    DropboxSettings settings;
    settings.apiRootURL = fake_->root();
    settings.contentRootURL = "http://localhost:" + std::to_string(fake_->port());
    settings.environment = env_;
    dropbox_ = std::make_unique<Dropbox>("dropbox-access-token", settings);
  }
  std::optional<ItemsByName> list(const std::string& path, Error* error) {
    bool merged = true;
    auto items = dropbox_->itemsByNameInDirectoryItem(nullptr, path, &delegate_, &merged, error);
    EXPECT_FALSE(merged);
    return items;
  }
  std::vector<TestHTTPRequest> calls(const std::string& endpoint) const {
    std::vector<TestHTTPRequest> out;
    for (const auto& r : fake_->requests()) {
      if (r.target == endpoint) out.push_back(r);
    }
    return out;
  }

  TestHome home_;
  std::shared_ptr<FakeServiceEnvironment> env_ = std::make_shared<FakeServiceEnvironment>();
  std::unique_ptr<DropboxFake> fake_;
  std::unique_ptr<Dropbox> dropbox_;
  TestRetryDelegate delegate_;
};

}  // namespace

TEST_F(DropboxTest, FlagsAndTheRoot) {
  start();
  EXPECT_EQ(dropbox_->itemFSDescription(), "dropbox");
  EXPECT_FALSE(dropbox_->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(dropbox_->usesFolderIds());
  EXPECT_TRUE(dropbox_->enforcesUniqueFilenames());
  EXPECT_FALSE(dropbox_->needsParentItemToCreateDirectory());
  Error error;
  std::optional<Item> root = dropbox_->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(dropbox_->removeItemById("x", nullptr, &error));
  EXPECT_EQ(error.description(), "removeItemById not implemented");
  EXPECT_EQ(Dropbox::urlEscapedPathForPath("/a b/c:d"), "/a%20b/c%3Ad");
}

TEST_F(DropboxTest, ListingsFollowTheCursor) {
  DropboxFake::Options options;
  options.pageSize = 2;
  start(options);
  fake_->makeFolder("/Kiv Backup Data/sub");
  for (int i = 0; i < 4; ++i) fake_->putFile("/Kiv Backup Data/f" + std::to_string(i), bytes(10 + i, i));
  Error error;
  auto root = list("/", &error);
  ASSERT_TRUE(root) << error.fullDescription();
  EXPECT_EQ(root->size(), 1u);
  EXPECT_TRUE(root->at("Kiv Backup Data").isDirectory());
  auto first = calls("/2/files/list_folder");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(bodyOf(first[0]),
            nlohmann::json::parse(R"({"path":"","recursive":false,"include_media_info":false,"include_deleted":false,
                                      "include_has_explicit_shared_members":false})"));
  EXPECT_EQ(first[0].header("Content-Type"), "application/json");

  auto items = list("/Kiv Backup Data", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 5u);
  auto continued = calls("/2/files/list_folder/continue");
  ASSERT_EQ(continued.size(), 2u);  // 5 entries, 2 a page
  EXPECT_EQ(bodyOf(continued[0]).size(), 1u);
  EXPECT_TRUE(bodyOf(continued[0]).contains("cursor"));

  const Item& folder = items->at("sub");
  EXPECT_TRUE(folder.isDirectory());
  EXPECT_EQ(folder.fileSize(), 0u);
  EXPECT_FALSE(folder.fileLastModified());
  EXPECT_FALSE(folder.checksum());
  const Item& file = items->at("f3");
  EXPECT_FALSE(file.isDirectory());
  EXPECT_EQ(file.fileSize(), 13u);
  ASSERT_TRUE(file.fileLastModified());
  EXPECT_EQ(file.fileLastModified()->timeIntervalSince1970(), 1431445838);  // 2015-05-12T15:50:38Z
  EXPECT_EQ(file.checksum(), "dropbox:" + independent::dropboxContentHash(bytes(13, 3)));

  // A folder that does not exist lists as empty.
  items = list("/nowhere", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(items->empty());
}

TEST_F(DropboxTest, AContinuationMustNotFail) {
  DropboxFake::Options options;
  options.pageSize = 1;
  start(options);
  fake_->putFile("/d/a", "1");
  fake_->putFile("/d/b", "2");
  // The folder vanishes after the first page: "not_found" on page 2 fails
  // the listing, and not with -2 (which would read as "empty").
  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target != "/2/files/list_folder/continue") return false;
    DropboxFake::respondError(x, 409, "path/not_found/..", "{\".tag\":\"path\",\"path\":{\".tag\":\"not_found\"}}");
    return true;
  });
  Error error;
  EXPECT_FALSE(list("/d", &error));
  EXPECT_EQ(error.domain(), "DropboxErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "listing of /d failed at page 1: path/not_found/..");
  ASSERT_TRUE(error.entry("NSUnderlyingError"));

  fake_->setInterceptor([](TestHTTPExchange& x) {
    if (x.request().target != "/2/files/list_folder/continue") return false;
    DropboxFake::respondError(x, 409, "reset/..", "{\".tag\":\"reset\"}");
    return true;
  });
  EXPECT_FALSE(list("/d", &error));
  EXPECT_EQ(error.code(), 409);

  // A date that does not read fails the page.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    nlohmann::json page = {
        {"entries", {{{".tag", "file"}, {"path_display", "/d/x"}, {"size", 1}, {"client_modified", "yesterday"}}}},
        {"has_more", false}};
    x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
    return true;
  });
  EXPECT_FALSE(list("/d", &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to parse client_modified Dropbox return value: yesterday");

  // A page that claims more but gives no cursor to ask for it fails the
  // listing rather than end it as if the folder were complete.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    nlohmann::json page = {{"entries", nlohmann::json::array()}, {"has_more", true}};
    x.respond(200, page.dump(), {{"Content-Type", "application/json"}});
    return true;
  });
  EXPECT_FALSE(list("/d", &error));
  EXPECT_EQ(error.domain(), "DropboxErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "listing of /d claims more entries at page 0 but gives no cursor");
}

TEST_F(DropboxTest, Downloads) {
  start();
  const std::string data = bytes(500, 9);
  fake_->putFile("/k/caf\xc3\xa9", data);
  Error error;
  std::optional<Data> whole =
      dropbox_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/k/caf\xc3\xa9", nullptr, &delegate_, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(textOf(*whole), data);
  std::optional<Data> part =
      dropbox_->contentsOfRange(ByteRange{50, 100}, nullptr, "/k/caf\xc3\xa9", nullptr, &delegate_, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_EQ(textOf(*part), data.substr(50, 100));
  auto downloads = calls("/2/files/download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].header("Dropbox-API-Arg"), "{\"path\":\"/k/caf\\u00e9\"}");
  EXPECT_EQ(downloads[0].header("Range"), std::nullopt);
  EXPECT_EQ(downloads[1].header("Range"), "bytes=50-149");
  EXPECT_EQ(downloads[0].header("Host"), "localhost");
  EXPECT_TRUE(downloads[0].body.empty());

  EXPECT_FALSE(dropbox_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/k/none", nullptr, &delegate_, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "/k/none not found");

  fake_->setInterceptor([&data](TestHTTPExchange& x) {
    x.respond(206, data.substr(50, 99));
    return true;
  });
  EXPECT_FALSE(dropbox_->contentsOfRange(ByteRange{50, 100}, nullptr, "/k/x", nullptr, &delegate_, &error));
  EXPECT_EQ(error.description(), "requested bytes at 50 length 100 but got 99 bytes");
  // A whole-file read accepts whatever length comes.
  EXPECT_TRUE(dropbox_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/k/x", nullptr, &delegate_, &error));
}

TEST_F(DropboxTest, UploadsAreCheckedAgainstTheContentHash) {
  start();
  const std::string data = bytes(4194305, 2);  // two hash blocks
  Error error;
  std::optional<Item> item =
      dropbox_->createFileWithData(dataOf(data), "big", nullptr, nullptr, "/u/big", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "big");
  EXPECT_FALSE(item->isDirectory());
  EXPECT_EQ(item->fileSize(), 4194305u);
  EXPECT_EQ(item->checksum(), "dropbox:" + independent::dropboxContentHash(data));
  EXPECT_EQ(fake_->fileData("/u/big"), data);
  auto uploads = calls("/2/files/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(nlohmann::json::parse(*uploads[0].header("Dropbox-API-Arg")),
            nlohmann::json::parse(R"({"path":"/u/big","mode":"overwrite","autorename":false,"mute":true})"));

  fake_->setInterceptor([](TestHTTPExchange& x) {
    x.respond(200, "{\"content_hash\":\"" + std::string(64, '0') + "\"}", {{"Content-Type", "application/json"}});
    return true;
  });
  EXPECT_FALSE(dropbox_->createFileWithData(dataOf("x"), "x", nullptr, nullptr, "/x", nullptr, &delegate_, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "content hash of uploaded file does not match");
  // An answer without a hash, or no JSON at all: no checksum.
  fake_->setInterceptor([](TestHTTPExchange& x) {
    x.respond(200, "not json");
    return true;
  });
  item = dropbox_->createFileWithData(dataOf("x"), "x", nullptr, nullptr, "/x", nullptr, &delegate_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_FALSE(item->checksum());
}

TEST_F(DropboxTest, FoldersMovesDeletesAndSpace) {
  start();
  Error error;
  std::optional<Item> folder = dropbox_->createDirectoryWithName("b", nullptr, "/a/b", &delegate_, &error);
  ASSERT_TRUE(folder) << error.fullDescription();
  EXPECT_EQ(folder->name(), "b");
  EXPECT_TRUE(folder->isDirectory());
  EXPECT_TRUE(fake_->isFolder("/a/b"));
  EXPECT_EQ(bodyOf(calls("/2/files/create_folder")[0]), nlohmann::json::parse(R"({"path":"/a/b","autorename":false})"));
  // An existing folder counts as created; a file in the way does not.
  TestRetryDelegate counting;
  ASSERT_TRUE(dropbox_->createDirectoryWithName("b", nullptr, "/a/b", &counting, &error)) << error.fullDescription();
  EXPECT_EQ(counting.asked, 0);
  fake_->putFile("/a/file", "x");
  EXPECT_FALSE(dropbox_->createDirectoryWithName("file", nullptr, "/a/file", &delegate_, &error));
  EXPECT_EQ(error.code(), 409);

  Item f;
  f.setName("file");
  ASSERT_TRUE(dropbox_->moveItem(f, "moved", nullptr, "/a", nullptr, "/a/b", &delegate_, &error))
      << error.fullDescription();
  EXPECT_EQ(fake_->fileData("/a/b/moved"), "x");
  EXPECT_EQ(bodyOf(calls("/2/files/move")[0]),
            nlohmann::json::parse(
                R"({"from_path":"/a/file","to_path":"/a/b/moved","allow_shared_folder":false,"autorename":false})"));

  const size_t before = fake_->requests().size();
  EXPECT_FALSE(dropbox_->removeFileItem(f, "/", &delegate_, &error));
  EXPECT_EQ(error.description(), "cannot delete root folder");
  EXPECT_EQ(fake_->requests().size(), before);
  ASSERT_TRUE(dropbox_->removeFileItem(f, "/a/b/moved", &delegate_, &error));
  EXPECT_FALSE(fake_->exists("/a/b/moved"));
  ASSERT_TRUE(dropbox_->removeFileItem(f, "/a/b/moved", &delegate_, &error)) << error.fullDescription();
  ASSERT_TRUE(dropbox_->removeDirectoryItem(*folder, nullptr, "/a/b", &delegate_, &error));
  EXPECT_FALSE(fake_->exists("/a/b"));

  EXPECT_EQ(dropbox_->freeBytesAtPath("/", &delegate_, &error), 2147483648000u - 314159265u);
  EXPECT_TRUE(calls("/2/users/get_space_usage")[0].body.empty());
  EXPECT_EQ(dropbox_->accountEmailAddressWithTargetConnectionDelegate(&delegate_, &error), "someone@example.com");
}

TEST_F(DropboxTest, ARefusedTokenFailsAtOnce) {
  start();
  DropboxSettings settings;
  settings.apiRootURL = fake_->root();
  settings.environment = env_;
  Dropbox refused("revoked-token", settings);
  Error error;
  TestRetryDelegate counting;
  EXPECT_FALSE(refused.itemsByNameInDirectoryItem(nullptr, "/", &counting, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(error.description(), "invalid_access_token/..");
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(counting.asked, 0);
  EXPECT_TRUE(env_->pauses().empty());
}

TEST_F(DropboxTest, ListingsThatWouldNeverEndFail) {
  DropboxFake::Options options;
  options.pageSize = 2;
  start(options);
  for (int i = 0; i < 5; ++i) fake_->putFile("/d/f" + std::to_string(i), "x");
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  const std::vector<ListingFaultCase> cases = {
      {ListingFault::kRepeatFirstPage, 2, "Dropbox listing of /d repeats the continuation 'c2:/d' at page 2"},
      {ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Dropbox listing of /d repeats entries it already gave: 5 pages in a row brought no new entry, up to page 6 "
       "(next 'c0.6:/d')"},
      {ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Dropbox listing of /d sent %d empty pages in a row that claim more, up to page %d "
                        "(next 'c%d:/d')",
                        bound, bound, bound)},
  };
  expectListingFaultsFail(
      cases, "DropboxErrorDomain", [&](ListingFault f) { fake_->setListingFault(f); },
      [&] { return fake_->requests().size(); },
      [&](Error* error) { return static_cast<bool>(list("/d", error)); });
}

TEST_F(DropboxTest, ListingsOfManyOrOverlappingPagesReadWholeAndACancelEndsALongOne) {
  DropboxFake::Options options;
  options.pageSize = 7;
  start(options);
  std::set<std::string> names;
  for (int i = 0; i < 400; ++i) {
    names.insert("f" + std::to_string(i));
    fake_->putFile("/d/f" + std::to_string(i), "x");
  }
  expectListingsReadWhole(
      names, [&](ListingFault f) { fake_->setListingFault(f); },
      [&](Error* error) { return namesOf(list("/d", error)); });
  EXPECT_GE(calls("/2/files/list_folder/continue").size(), 2 * (400 / 7));

  fake_->setListingFault(ListingFault::kFreshEntriesForever);
  TestRetryDelegate cancelling;
  cancelling.cancelAfterListingPages(30);
  const size_t before = fake_->requests().size();
  Error error;
  EXPECT_FALSE(dropbox_->itemsByNameInDirectoryItem(nullptr, "/d", &cancelling, nullptr, &error));
  EXPECT_EQ(error.domain(), TestRetryDelegate::kCancelDomain);
  EXPECT_EQ(error.code(), -7);
  EXPECT_EQ(fake_->requests().size() - before, 30u);
}

TEST_F(DropboxTest, OnlyDropboxsOwnNotFoundMakesAMissingFolderOrFile) {
  // A transient failure the delegate refuses to retry with a -2 of its own
  // is neither a missing folder (an empty listing) nor a missing file.
  start();
  fake_->putFile("/d/a", "1");
  fake_->setInterceptor([](TestHTTPExchange& x) {
    x.respond(503, "unavailable", {{"Content-Type", "text/plain"}});
    return true;
  });
  TestRetryDelegate refusing(false);
  refusing.setRefusal(Error("KeychainErrorDomain", kErrorNotFound, "no such keychain item"));
  Error listing;
  bool merged = false;
  EXPECT_FALSE(dropbox_->itemsByNameInDirectoryItem(nullptr, "/d", &refusing, &merged, &listing));
  Error reading;
  EXPECT_FALSE(dropbox_->contentsOfRange(ByteRange::wholeFile(), nullptr, "/d/a", nullptr, &refusing, &reading));
  for (const Error* e : {&listing, &reading}) {
    EXPECT_EQ(e->domain(), "KeychainErrorDomain");
    EXPECT_EQ(e->code(), kErrorNotFound);
    EXPECT_EQ(e->description(), "no such keychain item");
  }
}

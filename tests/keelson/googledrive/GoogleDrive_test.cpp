/*
 * Drives the Google Drive client, its folder lister and the adapter that presents Drive as an item
 * file system against an in-memory Drive on the loopback interface. A test fills the store through
 * fake_, calls the client, then compares the returned items, the store as it now stands and the
 * HTTP requests that were recorded. Merging of duplicates, cancelling and removal are judged
 * mainly by the store, because a correct return value alone would not show that a file was lost.
 * driveRequests().back() means the latest request, so it has to be read before the next client
 * call.
 */
#include "keelson/googledrive/GoogleDrive.h"

#include "keelson/googledrive/GoogleDriveFolderLister.h"
#include "keelson/googledrive/GoogleDriveItemFS.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/googledrive/GoogleDriveRequest.h"
#include "keelson/googledrive/support/GoogleDriveTestFixture.h"
#include "keelson/googledrive/support/GoogleTestClient.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/http/support/ListingFaultCases.h"

namespace {

Data dataOf(const std::string& s) { return Data(s.begin(), s.end()); }
std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

// A UUID-shaped folder name that forms the level between the backup folder and "objects" in the
// adapter test's paths.
const std::string kComputer = "0A1B2C3D-1111-2222-3333-444455556666";

class GoogleDriveClientTest : public GoogleDriveTest {
 protected:
  // Builds a new client for each call, so two calls in one test share no state held in the
  // GoogleDrive object itself.
  GoogleDrive drive() { return GoogleDrive("user@example.com", refreshToken_); }
};

// The fake's page tokens look like "pg+0/a=", and its query decoding turns a bare "+" into a
// space. A client that sent the token back without percent-encoding it would name an unknown token
// and get a 400.
TEST_F(GoogleDriveClientTest, ListingFollowsEveryPageWithTokensHoldingPlus) {
  fake_->setPageLimit(2);
  const std::string folder = fake_->addFile("root", "photos", "", true);
  // The loop index is also the content length, so f0 is empty and f3 holds "xxx", which the size
  // and checksum checks below rely on.
  for (int i = 0; i < 5; ++i) fake_->addFile(folder, "f" + std::to_string(i), std::string(i, 'x'), false);
  Error error;
  bool merged = false;
  auto items = drive().itemsByNameInDirectoryItemId(folder, "/photos", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 5u);
  EXPECT_FALSE(merged);
  const Item& f3 = items->at("f3");
  EXPECT_EQ(f3.fileSize(), 3u);
  EXPECT_EQ(f3.parentId(), folder);
  EXPECT_EQ(f3.checksum(), "md5:" + googlefake::hex(googlefake::md5("xxx")));
  ASSERT_TRUE(f3.fileLastModified());
  // addFile() uses one default creation time and copies it to the modification time, so both dates
  // are known here without being passed in.
  EXPECT_DOUBLE_EQ(f3.fileLastModified()->timeIntervalSince1970(), 1700000000.0);
  ASSERT_TRUE(f3.createdDate());
  // Five entries at two a page make pages of 2, 2 and 1. The third page carries no token, so a
  // fourth request would mean the client ignored the end of the listing.
  EXPECT_EQ(driveRequests().size(), 3u);
}

// The fake never returns appDataFolder as a child of root, because that entry has no parents. The
// second entry of the root listing therefore has to be added by the client.
TEST_F(GoogleDriveClientTest, RootShowsTheAppDataFolderWhichIsListedInItsSpace) {
  fake_->addFile("root", "Kiv Backup Data", "", true);
  fake_->addFile("appDataFolder", "backups", "", true);
  Error error;
  auto root = drive().itemsByNameInDirectoryItemId("root", "/", &yes_, nullptr, &error);
  ASSERT_TRUE(root) << error.fullDescription();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_TRUE(root->at("appDataFolder").isDirectory());
  EXPECT_EQ(root->at("appDataFolder").itemId(), "appDataFolder");
  auto appData = drive().itemsByNameInDirectoryItemId("appDataFolder", "/appDataFolder", &yes_, nullptr, &error);
  ASSERT_TRUE(appData) << error.fullDescription();
  EXPECT_EQ(appData->size(), 1u);
  EXPECT_TRUE(appData->count("backups"));
  // "backups" inherits the appDataFolder space from its parent, and the fake filters by space with
  // "drive" as the default. Without this parameter the listing would succeed but come back empty.
  EXPECT_NE(driveRequests().back().target.find("&spaces=appDataFolder&"), std::string::npos);
}

// An unescaped quote would end the search literal early and the fake would answer 400. The "+"
// tests the other layer: it must be percent-encoded in the URL, or the search would look for a
// space and match nothing.
TEST_F(GoogleDriveClientTest, SearchValuesWithQuotesAndBackslashesAreEscaped) {
  const std::string folder = fake_->addFile("root", "f", "", true);
  fake_->addFile(folder, "it's a\\b c+d", "1", false);
  fake_->addFile(folder, "other", "2", false);
  GoogleDriveFolderLister lister("user@example.com", refreshToken_, "/f", folder, std::string("it's a\\b c+"), &yes_);
  Error error;
  auto items = lister.items(&error);
  ASSERT_TRUE(items) << error.fullDescription();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name(), "it's a\\b c+d");
}

// The newer "a" is stored first and so is listed first, which proves that creation time decides
// and not listing order. The two "b" entries share one time, and there the one listed first stays.
TEST_F(GoogleDriveClientTest, DuplicateFilesUnderTheBackupFolderKeepTheOldest) {
  const std::string base = fake_->addFile("root", "Kiv Backup Data", "", true);
  const std::string newer = fake_->addFile(base, "a", "new", false, 1700036000);  // 10:00
  const std::string older = fake_->addFile(base, "a", "old", false, 1700032400);  // 09:00
  const std::string sameFirst = fake_->addFile(base, "b", "1", false, 1700000000);
  const std::string sameSecond = fake_->addFile(base, "b", "2", false, 1700000000);
  Error error;
  bool merged = false;
  auto items = drive().itemsByNameInDirectoryItemId(base, "/Kiv Backup Data", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(merged);
  EXPECT_EQ(items->at("a").itemId(), older);
  EXPECT_EQ(items->at("b").itemId(), sameFirst);
  // The losing duplicates must be gone from the store, not just left out of the returned map.
  EXPECT_FALSE(fake_->file(newer));
  EXPECT_FALSE(fake_->file(sameSecond));
  EXPECT_TRUE(fake_->file(older));
  EXPECT_TRUE(fake_->file(sameFirst));
}

// Merging deletes files, so it is confined to the backup folder. Elsewhere both files stay in the
// store, and since the map holds one entry per name, the one listed last is returned.
TEST_F(GoogleDriveClientTest, DuplicatesElsewhereAreNotMerged) {
  const std::string folder = fake_->addFile("root", "elsewhere", "", true);
  fake_->addFile(folder, "a", "1", false, 1700000000);
  const std::string last = fake_->addFile(folder, "a", "2", false, 1700000500);
  Error error;
  bool merged = false;
  auto items = drive().itemsByNameInDirectoryItemId(folder, "/elsewhere", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_FALSE(merged);
  EXPECT_EQ(items->at("a").itemId(), last);
  EXPECT_EQ(fake_->children(folder).size(), 2u);
}

TEST_F(GoogleDriveClientTest, DuplicateFoldersAreMergedWithoutLosingAChild) {
  const std::string base = fake_->addFile("root", "Kiv Backup Data", "", true);
  const std::string older = fake_->addFile(base, "c", "", true, 1700000000);
  const std::string newer = fake_->addFile(base, "c", "", true, 1700000100);
  fake_->addFile(older, "x", "x", false);
  const std::string y = fake_->addFile(newer, "y", "y", false);
  const std::string z = fake_->addFile(newer, "z", "z", false);

  // Merge 1: plain. A second pair then meets a child that another writer
  // adds after the children were moved and before the delete.
  Error error;
  bool merged = false;
  auto items = drive().itemsByNameInDirectoryItemId(base, "/Kiv Backup Data", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(merged);
  EXPECT_EQ(items->at("c").itemId(), older);
  EXPECT_FALSE(fake_->file(newer));
  // The older folder started with x and gains y and z from the newer one, which may be deleted
  // only once it is empty.
  EXPECT_EQ(fake_->children(older).size(), 3u);
  EXPECT_EQ(fake_->file(y)->parents, std::vector<std::string>{older});
  EXPECT_EQ(fake_->file(z)->parents, std::vector<std::string>{older});

  const std::string second = fake_->addFile(base, "c", "", true, 1700000200);
  fake_->addFile(second, "w", "w", false);
  std::string late;
  // The hook runs while the fake serves a request, not in the test's own flow. The exchange makes
  // sure that just the first PATCH adds a child, however many moves follow.
  std::atomic<bool> added{false};
  fake_->setIntercept([&](TestHTTPExchange& x) {
    // The first listing of `second` after the move: a child arrives.
    if (x.request().method == "PATCH" && !added.exchange(true)) {
      late = fake_->addFile(second, "late", "late", false);
    }
    // Returning false lets the fake carry out the PATCH itself, so w is still moved. The hook can
    // call addFile() because the fake does not hold its lock while running it.
    return false;
  });
  merged = false;
  items = drive().itemsByNameInDirectoryItemId(base, "/Kiv Backup Data", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(merged);
  ASSERT_TRUE(fake_->file(late));  // nothing lost
  // The folder outlives this merge because "late" is still inside. The fake's delete is recursive,
  // so removing the folder now would have taken the new child with it.
  EXPECT_TRUE(fake_->file(second));
  EXPECT_EQ(fake_->file(late)->parents, std::vector<std::string>{second});
  // The next listing moves the late child and then deletes the empty folder.
  fake_->setIntercept(nullptr);
  items = drive().itemsByNameInDirectoryItemId(base, "/Kiv Backup Data", &yes_, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_FALSE(fake_->file(second));
  EXPECT_EQ(fake_->file(late)->parents, std::vector<std::string>{older});
  // The five are x, y and z from the first merge, w from the second and "late" from the third
  // listing.
  EXPECT_EQ(fake_->children(older).size(), 5u);
}

// Covers two pairs: "d" is a file and a folder with a child, "e" is a file and an empty folder.
// Deleting the "d" folder would lose "inside", so both entries of that pair stay.
TEST_F(GoogleDriveClientTest, AFolderAndAFileOfOneNameKeepTheFolderContent) {
  const std::string base = fake_->addFile("root", "Kiv Backup Data", "", true);
  const std::string file = fake_->addFile(base, "d", "data", false, 1700000000);
  const std::string folder = fake_->addFile(base, "d", "", true, 1700000100);
  fake_->addFile(folder, "inside", "1", false);
  const std::string empty = fake_->addFile(base, "e", "", true, 1700000100);
  const std::string efile = fake_->addFile(base, "e", "data", false, 1700000200);
  Error error;
  auto items = drive().itemsByNameInDirectoryItemId(base, "/Kiv Backup Data", &yes_, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_TRUE(fake_->file(folder));
  EXPECT_TRUE(fake_->file(file));
  // Two entries remain but the map has room for one of them, and it is the file that is returned.
  EXPECT_EQ(items->at("d").itemId(), file);
  // An empty folder beside a file is a leftover: it goes, even as the
  // older entry, and the file is the one listed.
  EXPECT_FALSE(fake_->file(empty));
  EXPECT_TRUE(fake_->file(efile));
  EXPECT_EQ(items->at("e").itemId(), efile);
}

TEST_F(GoogleDriveClientTest, UploadReadAndDelete) {
  const std::string folder = fake_->addFile("root", "f", "", true);
  Item folderItem;
  folderItem.setItemId(folder);
  folderItem.setIsDirectory(true);
  Error error;
  // The content has a line that begins with "--", like a multipart delimiter. It has to arrive
  // unchanged, as the 15 bytes counted below: 11, the line break and 3.
  auto item = drive().createFileWithData(dataOf("hello world\n--x"), "n.txt", folderItem, nullptr, "/f/n.txt",
                                         nullptr, &yes_, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "n.txt");
  // The fake's upload answer holds only kind, id, name and type, so the parent and the size in the
  // returned item have to come from the client's own arguments.
  EXPECT_EQ(item->parentId(), folder);
  EXPECT_EQ(item->fileSize(), 15u);
  EXPECT_EQ(fake_->file(*item->itemId())->data, "hello world\n--x");

  auto upload = driveRequests().back();
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/upload/drive/v3/files?uploadType=multipart");
  std::string eol;
  auto parts = googlefake::parseMultipart(upload.header("Content-Type"), upload.body, &eol);
  ASSERT_TRUE(parts);
  // Pins the line ending between the multipart headers as a bare line feed.
  EXPECT_EQ(eol, "\n");
  EXPECT_EQ((*parts)[1].headers["content-type"], "binary/octet-stream");
  auto metadata = nlohmann::json::parse((*parts)[0].body);
  EXPECT_EQ(metadata["parents"], nlohmann::json::array({folder}));
  EXPECT_EQ(metadata["mimeType"], "binary/octet-stream");
  // Position 0 means that the header value starts with this text, and that the boundary is sent in
  // quotes.
  EXPECT_EQ(upload.header("Content-Type")->find("multipart/related; boundary=\""), 0u);

  // Replacing keeps the id and sends no parents.
  auto replaced = drive().createFileWithData(dataOf("v2"), "n.txt", folderItem, &*item, "/f/n.txt", nullptr, &yes_,
                                             &error);
  ASSERT_TRUE(replaced) << error.fullDescription();
  EXPECT_EQ(replaced->itemId(), item->itemId());
  EXPECT_EQ(driveRequests().back().method, "PATCH");
  EXPECT_EQ(fake_->file(*item->itemId())->data, "v2");

  auto whole = drive().contentsOfRange(ByteRange::wholeFile(), *item->itemId(), nullptr, &yes_, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(textOf(*whole), "v2");
  // A whole-file read must send no Range header at all, so the fake answers with 200 and not 206.
  EXPECT_FALSE(driveRequests().back().header("Range"));
  // The range is a start and a length, while the header names the first and last byte, both
  // included. Start 1 and length 1 give bytes=1-1, which is the "2" of "v2".
  auto part = drive().contentsOfRange(ByteRange{1, 1}, *item->itemId(), nullptr, &yes_, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_EQ(textOf(*part), "2");
  EXPECT_EQ(driveRequests().back().header("Range"), "bytes=1-1");
  EXPECT_EQ(driveRequests().back().header("Content-Length"), "0");

  // A short answer fails.
  EXPECT_FALSE(drive().contentsOfRange(ByteRange{1, 100}, *item->itemId(), nullptr, &yes_, &error));
  // The fake cuts a range that runs past the end and still answers 206, here with the one byte
  // left after offset 1. Only the client's own length check can notice that 99 bytes are absent.
  EXPECT_EQ(error.description(), "requested bytes at 1 length 100 but got 1 bytes");

  EXPECT_TRUE(drive().removeItemById(*item->itemId(), &yes_, &error)) << error.fullDescription();
  EXPECT_FALSE(fake_->file(*item->itemId()));
  // The second delete gets a 404, which removal treats as success. A read of the same id must
  // still report not found, as the next check shows.
  EXPECT_TRUE(drive().removeItemById(*item->itemId(), &yes_, &error)) << "gone already counts as removed";
  EXPECT_FALSE(drive().contentsOfRange(ByteRange::wholeFile(), *item->itemId(), nullptr, &yes_, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(GoogleDriveClientTest, FreeBytes) {
  fake_->setQuota(std::nullopt, 1000);
  Error error;
  // With no limit in the quota answer the client counts from the largest signed 64-bit number and
  // subtracts the 1000 bytes in use.
  EXPECT_EQ(drive().freeBytes(&yes_, &error), 9223372036854775807ull - 1000);
  fake_->setQuota(5000, 1000);
  EXPECT_EQ(drive().freeBytes(&yes_, &error), 4000u);
  fake_->setQuota(5000, 6000);
  // Usage can exceed the limit. 5000 minus 6000 must end at 0, because an unsigned result would
  // otherwise wrap to a huge amount of free space.
  EXPECT_EQ(drive().freeBytes(&yes_, &error), 0u);
  EXPECT_NE(driveRequests().back().target.find("fields=storageQuota%2F%2A"), std::string::npos);
}

// The store keeps all objects in one flat folder under 40-character names, while callers of the
// adapter see subfolders named by the first two characters. This test follows a name through that
// mapping in both directions.
TEST_F(GoogleDriveClientTest, AdapterFansOutTheFlatObjectsFolder) {
  const std::string base = fake_->addFile("root", "Kiv Backup Data", "", true);
  const std::string computer = fake_->addFile(base, kComputer, "", true);
  const std::string objects = fake_->addFile(computer, "objects", "", true);
  const std::string sha1 = "ab" + std::string(38, '1');
  fake_->addFile(objects, sha1, "object", false);
  // The fake matches "name contains" anywhere in a name, so a search for "ab" finds this entry
  // too. The listing of the "ab" subfolder must drop it, as its name starts with "cd".
  fake_->addFile(objects, "cd" + std::string(36, '2') + "ab", "other", false);  // contains "ab" further in
  const std::string objectsPath = "/Kiv Backup Data/" + kComputer + "/objects";

  GoogleDriveItemFS fs("user@example.com", refreshToken_);
  EXPECT_EQ(fs.itemFSDescription(), "googledrive:user@example.com");
  EXPECT_TRUE(fs.usesFolderIds());
  Item objectsItem;
  objectsItem.setItemId(objects);
  objectsItem.setIsDirectory(true);
  Error error;
  bool merged = false;
  // The count is taken before the fan-out so that the check below can show that the 256 names, 00
  // to ff, were made up without asking the server.
  const size_t before = driveRequests().size();
  auto fanOut = fs.itemsByNameInDirectoryItem(&objectsItem, objectsPath, &yes_, &merged, &error);
  ASSERT_TRUE(fanOut) << error.fullDescription();
  EXPECT_EQ(fanOut->size(), 256u);
  EXPECT_TRUE(fanOut->count("00") && fanOut->count("ff") && fanOut->count("ab"));
  // A subfolder carries the id of the real objects folder, so the path, not the id, tells the
  // adapter which prefix is meant.
  EXPECT_EQ(fanOut->at("ab").itemId(), objects);
  EXPECT_EQ(driveRequests().size(), before);
  EXPECT_FALSE(merged);

  const Item& ab = fanOut->at("ab");
  auto listed = fs.itemsByNameInDirectoryItem(&ab, objectsPath + "/ab", &yes_, &merged, &error);
  ASSERT_TRUE(listed) << error.fullDescription();
  ASSERT_EQ(listed->size(), 1u);
  // The two-character prefix belongs to the subfolder, so it is stripped and 38 of the 40
  // characters remain.
  EXPECT_EQ(listed->begin()->first, std::string(38, '1'));

  // Writing an object path stores the 40-character name in the objects folder.
  const std::string name = std::string(36, '3') + "ee";
  auto written = fs.createFileWithData(dataOf("new object"), name, &ab, nullptr, objectsPath + "/ab/" + name, nullptr,
                                       &yes_, &error);
  ASSERT_TRUE(written) << error.fullDescription();
  // The caller gets back the 38-character name it passed in, while the store holds it with "ab" in
  // front.
  EXPECT_EQ(written->name(), name);
  EXPECT_EQ(fake_->file(*written->itemId())->name, "ab" + name);
  EXPECT_EQ(fake_->file(*written->itemId())->parents, std::vector<std::string>{objects});

  // The subfolders exist only in the adapter.
  const size_t count = driveRequests().size();
  auto made = fs.createDirectoryWithName("01", &objectsItem, objectsPath + "/01", &yes_, &error);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->itemId(), objects);
  // The item passed here has the id of the real objects folder. If this removal reached the server
  // it would delete every object, so it must succeed without a request.
  EXPECT_TRUE(fs.removeDirectoryItem(*made, &objectsItem, objectsPath + "/01", &yes_, &error));
  EXPECT_EQ(driveRequests().size(), count);
  EXPECT_TRUE(fake_->file(objects));

  EXPECT_EQ(GoogleDriveItemFS::translate(objectsPath + "/ab/" + name), objectsPath + "/ab" + name);
  // A path under appDataFolder comes back unchanged, even though it also has an "objects" level.
  EXPECT_EQ(GoogleDriveItemFS::translate("/appDataFolder/x/objects/ab/" + name), "/appDataFolder/x/objects/ab/" + name);
  EXPECT_FALSE(fs.moveItem(ab, "x", &ab, "/a", &ab, "/b", &yes_, &error));
  EXPECT_EQ(error.description(), "moveItemAtPath not implemented");
}

// A debug-level run through a grant, a renewal after a refused token, and
// a grant the token endpoint refuses: the log shows none of the secrets,
// neither as they are nor in the form encoding of the grant's body.
TEST_F(GoogleDriveClientTest, NoSecretReachesTheDebugLog) {
  if (!GoogleTestClient::canConfigureSecret()) GTEST_SKIP() << "the secrets file must be owned by root";
  GoogleTestClient client(fake_->tokens());
  const std::string folder = fake_->addFile("root", "photos", "", true);
  fake_->addFile(folder, "f", "contents", false);
  // The capture starts before the first request, so the first grant is logged within its reach.
  LogCapture log;
  Error error;
  auto items = drive().itemsByNameInDirectoryItemId(folder, "/photos", &yes_, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  // The next read gets a 401 with its old access token, has to fetch a new one and then repeat the
  // request. That is the second grant counted below.
  fake_->tokens().revokeAccessTokens();
  auto contents = drive().contentsOfRange(ByteRange::wholeFile(), *items->at("f").itemId(), nullptr, &yes_, &error);
  ASSERT_TRUE(contents) << error.fullDescription();
  EXPECT_EQ(textOf(*contents), "contents");
  EXPECT_EQ(fake_->tokens().grants(), 2);
  // Both steps are needed for the failure: a valid access token would make a grant unnecessary,
  // and a valid refresh token would let it succeed.
  fake_->tokens().removeRefreshToken(refreshToken_);
  fake_->tokens().revokeAccessTokens();
  EXPECT_FALSE(drive().itemsByNameInDirectoryItemId(folder, "/photos", &yes_, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorAccessRevoked);

  // Two grants succeeded and the third was refused, so the expiry line appears twice.
  EXPECT_EQ(log.count("accessToken expires in"), 2u);
  expectNoSecretInLog(log, {"ya29.fake-", refreshToken_, GoogleTestClient::kClientSecret});
}

// A build without a client identifier (the default) still makes the grant,
// and says in the log why the service may refuse it.
TEST_F(GoogleDriveClientTest, AMissingClientIdentifierIsNamedInTheLog) {
  LogCapture log;
  Error error;
  auto request = GoogleDriveRequest::create(std::string("user@example.com"), "GET", "/drive/v3/about",
                                            std::string("fields=user"), refreshToken_, nullptr, &yes_, &error);
  ASSERT_TRUE(request) << error.fullDescription();
  ASSERT_TRUE(request->data(&error)) << error.fullDescription();
  EXPECT_EQ(log.count("WARN "), 1u) << log.all();
  EXPECT_EQ(log.count("no OAuth client identifier is configured for Google"), 1u) << log.all();
  // The request cannot go out without an access token, so the grant is the first thing the server
  // receives.
  auto grant = fake_->server().requests().front();
  ASSERT_EQ(grant.target, "/o/oauth2/token");
  EXPECT_EQ(googlefake::parseForm(grant.body)["client_id"], "");
}

}  // namespace

// Each case names a fault, the number of requests the client may make before it gives up, and the
// exact error text. A client without these checks would loop forever instead of failing.
TEST_F(GoogleDriveClientTest, ListingsThatWouldNeverEndFail) {
  fake_->setPageLimit(2);
  const std::string folder = fake_->addFile("root", "photos", "", true);
  for (int i = 0; i < 5; ++i) fake_->addFile(folder, "f" + std::to_string(i), "x", false);
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  // With two entries a page, a repeated token shows at page 2. Under fresh tokens page 1 brings
  // two new entries and pages 2 to 6 bring none, which is five in a row and six requests. Empty
  // pages count from page 1, so the bound itself is the number of requests.
  const std::vector<ListingFaultCase> cases = {
      {ListingFault::kRepeatFirstPage, 2,
       "Google Drive listing of folder " + folder + " (/photos) repeats the continuation 'pg+first/r=' at page 2"},
      {ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Google Drive listing of folder " + folder + " (/photos) repeats entries it already gave: 5 pages in a row "
       "brought no new entry, up to page 6"},
      {ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Google Drive listing of folder %@ (/photos) sent %d empty pages in a row that claim more, "
                        "up to page %d",
                        folder, bound, bound)},
  };
  expectListingFaultsFail(
      cases, "GoogleDriveErrorDomain", [&](ListingFault f) { fake_->setListingFault(f); },
      [&] { return driveRequests().size(); },
      [&](Error* error) {
        bool merged = false;
        return drive().itemsByNameInDirectoryItemId(folder, "/photos", &yes_, &merged, error).has_value();
      });
}

// The checks against endless listings must not stop a long but honest one: 300 entries at 7 a page
// take 43 pages when none overlap.
TEST_F(GoogleDriveClientTest, ListingsOfManyOrOverlappingPagesReadWholeAndACancelEndsALongOne) {
  fake_->setPageLimit(7);
  // Under the backup folder, where entries of one name are merged: an entry
  // that two pages both hold is no duplicate.
  const std::string folder = fake_->addFile("root", "Kiv Backup Data", "", true);
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.insert("f" + std::to_string(i));
    fake_->addFile(folder, "f" + std::to_string(i), "x", false);
  }
  bool merged = false;
  expectListingsReadWhole(
      names, [&](ListingFault f) { fake_->setListingFault(f); },
      [&](Error* error) {
        return namesOf(drive().itemsByNameInDirectoryItemId(folder, "/Kiv Backup Data", &yes_, &merged, error));
      });
  EXPECT_FALSE(merged);
  EXPECT_EQ(fake_->children(folder).size(), 300u);
  // If an entry seen on two pages were taken for a duplicate, the client would delete the only
  // copy. Hence no DELETE may appear among the requests.
  for (const TestHTTPRequest& r : driveRequests()) EXPECT_NE(r.method, "DELETE") << r.target;
  // The lister itself gives each entry once.
  fake_->setListingFault(ListingFault::kOverlappingPages);
  Error error;
  // The lister returns a vector in server order, so f0 comes first and f299 last. The set of names
  // above is sorted as text and could not show this.
  std::optional<std::vector<Item>> items =
      GoogleDriveFolderLister("user@example.com", refreshToken_, "/x", folder, std::nullopt, &yes_).items(&error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 300u);
  EXPECT_EQ(items->front().name(), "f0");
  EXPECT_EQ(items->back().name(), "f299");

  // Each page now brings new entries and a new token, so neither the repeat check nor the
  // empty-page check applies. Only the delegate can end this listing.
  fake_->setListingFault(ListingFault::kFreshEntriesForever);
  TestRetryDelegate cancelling;
  cancelling.cancelAfterListingPages(30);
  const size_t before = driveRequests().size();
  EXPECT_FALSE(drive().itemsByNameInDirectoryItemId(folder, "/Kiv Backup Data", &cancelling, &merged, &error));
  EXPECT_EQ(error.domain(), TestRetryDelegate::kCancelDomain);
  EXPECT_EQ(error.code(), -7);
  // The cancel takes effect right after page 30, with no further page fetched.
  EXPECT_EQ(driveRequests().size() - before, 30u);
}

TEST_F(GoogleDriveClientTest, OnlyDrivesOwnNotFoundCountsAsAlreadyRemoved) {
  const std::string id = fake_->addFile("root", "f", "x", false);
  // The removal fails with a server error and the delegate refuses to
  // retry with a -2 of its own: the file is not gone.
  ScriptedAnswers unavailable("/drive/v3/files/", {{503, jsonError(503, "Backend Error")}});
  // std::ref makes the hook use this one object, where passing it by value would hand the fake a
  // copy with its own progress through the answers.
  fake_->setIntercept(std::ref(unavailable));
  TestRetryDelegate refusing(false);
  // The error has the same code as a Drive 404 but another domain. A client that looked at the
  // code alone would report the file as removed while it still exists.
  refusing.setRefusal(Error("KeychainErrorDomain", kErrorNotFound, "no such keychain item"));
  Error error;
  EXPECT_FALSE(drive().removeItemById(id, &refusing, &error));
  EXPECT_EQ(error.domain(), "KeychainErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_TRUE(fake_->file(id).has_value());
}

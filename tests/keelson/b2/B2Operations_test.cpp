// The B2 client's operations against the stateful loopback fake: folder
// listings page by page, ranged and whole downloads, uploads with their
// pooled upload URLs, deletes, bucket lookups (a key restricted to one
// bucket included) and bucket creation.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "keelson/b2/B2.h"
#include "keelson/b2/B2BucketIdCache.h"
#include "keelson/b2/support/B2Fake.h"
#include "keelson/b2/support/B2TestSupport.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/http/support/ListingFaultCases.h"

namespace {

using Call = B2Fake::Call;
using nlohmann::json;

// Process id and counter make each name new. The "y" between them differs from the "z" of the
// adapter tests, whose counter also starts at one, so names from the two files can't meet even
// within one process.
std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + std::to_string(getpid()) + "y" + std::to_string(++n);
}

// Repeatable pseudo-random content: the same size and seed give the same bytes, so a test can
// build the expected text again. The values run over the whole byte range, NUL included, which
// shows that nothing on the way treats the content as a C string.
std::string bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very short
    // cycles. The unsigned arithmetic wraps around by definition and needs no check.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class B2OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a fake that
    // did not start.
    ASSERT_TRUE(fake_.ok());
    fake_.exportEnvironment();
    keyId_ = unique("key");
    fake_.addKey(keyId_, kKey);
    bucket_ = unique("bucket");
    bucketId_ = fake_.addBucket(bucket_);
  }
  // Makes a new client for each call, and list() goes through it too. What one call learned and a
  // later one reuses, such as bucket ids, therefore can't be kept in the client object alone.
  B2 client() const { return B2(keyId_, kKey); }
  // Keeps the order in which the fake recorded the requests, so an index into the result stands
  // for the first, second or later request of that kind.
  std::vector<B2Fake::Recorded> callsOf(Call call) const {
    std::vector<B2Fake::Recorded> out;
    for (const B2Fake::Recorded& r : fake_.calls()) {
      if (r.call == call) out.push_back(r);
    }
    return out;
  }
  std::optional<ItemsByName> list(const std::string& path, Error* error) const {
    return client().itemsByNameInDirectory(path, nullptr, error);
  }
  // A 200 answer of b2_list_file_names with the given members.
  static B2Fake::Reply page(const json& body) { return B2Fake::Reply{200, body.dump(), "application/json", {}}; }

  static constexpr const char* kKey = "K001another-application-key";
  TestHome home_;
  RecordingSleeper sleeper_;
  B2Fake fake_;
  std::string keyId_, bucket_, bucketId_;
};

}  // namespace

TEST_F(B2OperationsTest, FolderPathsAndTheEntriesOfAListing) {
  const std::string other = unique("other");
  fake_.addBucket(other);
  fake_.putFile(bucket_, "top.dat", "0123456789", 1700000000999ull);
  fake_.putFile(bucket_, "a/b/c/deep", "x");
  fake_.putFile(bucket_, "a/b/file", "abc", 1600000000000ull);
  fake_.putFile(bucket_, "a/b/same", "file of a folder's name");
  fake_.putFile(bucket_, "a/b/same/inner", "x");

  Error error;
  std::optional<ItemsByName> buckets = list("/", &error);
  ASSERT_TRUE(buckets) << error.fullDescription();
  ASSERT_TRUE(buckets->count(bucket_) && buckets->count(other));
  EXPECT_TRUE(buckets->at(bucket_).isDirectory());
  EXPECT_FALSE(buckets->at(bucket_).itemId());

  for (const std::string& top : {"/" + bucket_, "/" + bucket_ + "/"}) {
    std::optional<ItemsByName> items = list(top, &error);
    ASSERT_TRUE(items) << top << error.fullDescription();
    // Five stored files shrink to two entries: "top.dat" itself, and one folder "a" for the four
    // names that begin with "a/".
    ASSERT_EQ(items->size(), 2u) << top;
    const Item& file = items->at("top.dat");
    EXPECT_FALSE(file.isDirectory());
    EXPECT_EQ(file.fileSize(), 10u);
    EXPECT_EQ(file.fileLastModified(), Date(1700000000));  // 999 ms drop to the second below
    EXPECT_EQ(file.checksum(), "sha1:" + SHA1Hash::hashData(dataOf("0123456789")));
    ASSERT_TRUE(file.itemId());
    EXPECT_EQ(file.itemId()->rfind("4_z", 0), 0u);
    EXPECT_TRUE(items->at("a").isDirectory());
  }
  for (const std::string& folder : {"/" + bucket_ + "/a/b", "/" + bucket_ + "/a/b/"}) {
    std::optional<ItemsByName> items = list(folder, &error);
    ASSERT_TRUE(items) << folder << error.fullDescription();
    // The names below "a/b/" give "c" from c/deep, "file", and a single "same" that stands for
    // both the file and the folder of that name.
    ASSERT_EQ(items->size(), 3u);
    EXPECT_TRUE(items->at("c").isDirectory());
    EXPECT_FALSE(items->at("c").itemId());  // null for folders
    EXPECT_EQ(items->at("file").fileLastModified(), Date(1600000000));
    // "same" (a file) comes before "same/" (a folder): the later one stands.
    EXPECT_TRUE(items->at("same").isDirectory());
  }
  std::vector<B2Fake::Recorded> lists = callsOf(Call::ListFileNames);
  // One request for each of the two spellings of the two folders. The loop relies on that order:
  // requests 0 and 1 list the bucket's top and carry no prefix, 2 and 3 list a/b, and the trailing
  // slash makes no difference.
  ASSERT_EQ(lists.size(), 4u);
  for (size_t i = 0; i < lists.size(); ++i) {
    json body = json::parse(lists[i].request.body);
    EXPECT_EQ(body["bucketId"], bucketId_);
    EXPECT_EQ(body["delimiter"], "/");
    EXPECT_EQ(body["maxFileCount"], 1000);
    EXPECT_FALSE(body.contains("startFileName"));
    if (i < 2) {
      EXPECT_FALSE(body.contains("prefix")) << body.dump();
    } else {
      EXPECT_EQ(body["prefix"], "a/b/");
    }
  }
  // Paths of the wrong form fail before any request.
  const size_t before = fake_.calls().size();
  // In turn: nothing at all, no leading slash, no leading slash with a path behind the name, and
  // an empty bucket name. One message covers all four.
  for (const char* bad : {"", "bucket", "bucket/a", "//a"}) {
    EXPECT_FALSE(list(bad, &error)) << bad;
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "invalid path -- must be of the format /bucket or /bucket/path");
  }
  EXPECT_EQ(fake_.calls().size(), before);
}

TEST_F(B2OperationsTest, ListingsPageAcrossNextFileName) {
  // Four digits with leading zeros make the order of names the same as the order of numbers, which
  // the page borders checked below depend on.
  for (int i = 0; i < 2500; ++i) fake_.putFile(bucket_, stringWithFormat("many/f%04d", i), "x");
  fake_.putFile(bucket_, "many/sub/inner", "x");
  Error error;
  std::optional<ItemsByName> items = list("/" + bucket_ + "/many", &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 2501u);
  EXPECT_TRUE(items->at("sub").isDirectory());
  EXPECT_TRUE(items->count("f0000") && items->count("f2499"));
  std::vector<B2Fake::Recorded> lists = callsOf(Call::ListFileNames);
  // With 1000 names a page, the first holds f0000 to f0999 and names f1000 as next, the second
  // ends at f1999 and names f2000, and the third has the last 500 files and the folder "sub". That
  // makes 2501 entries from three requests.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_FALSE(json::parse(lists[0].request.body).contains("startFileName"));
  EXPECT_EQ(json::parse(lists[1].request.body)["startFileName"], "many/f1000");
  EXPECT_EQ(json::parse(lists[2].request.body)["startFileName"], "many/f2000");

  // A failed later page fails the whole listing.
  fake_.failNext(Call::ListFileNames,
                 page(json{{"files", json::array({{{"fileName", "many/x"}, {"contentLength", 1}}})},
                           {"nextFileName", "many/y"}}));
  fake_.failNext(Call::ListFileNames, B2Fake::errorReply(400, "bad_request", "no"));
  EXPECT_FALSE(list("/" + bucket_ + "/many", &error));
  EXPECT_EQ(error.code(), 400);
}

TEST_F(B2OperationsTest, ListingAnswersAreReadTypeChecked) {
  const json file{{"fileName", "f/x"}, {"contentLength", 5}, {"fileId", "id-x"}, {"uploadTimestamp", 1000}};
  struct Case {
    const char* name;
    json answer;
    int64_t code;  // 0: success
    // Called only when code is 0, so the cases that must fail leave it null.
    std::function<void(const ItemsByName&)> check;
  } cases[] = {
      {"null next name ends the listing", json{{"files", json::array({file})}, {"nextFileName", nullptr}}, 0,
       [](const ItemsByName& items) { EXPECT_EQ(items.size(), 1u); }},
      {"missing next name ends the listing", json{{"files", json::array({file})}}, 0,
       [](const ItemsByName& items) { EXPECT_EQ(items.size(), 1u); }},
      {"next name of another type ends the listing", json{{"files", json::array({file})}, {"nextFileName", 7}}, 0,
       [](const ItemsByName& items) { EXPECT_EQ(items.size(), 1u); }},
      {"null and odd members of an entry",
       json{{"files", json::array({{{"fileName", "f/n"}, {"contentLength", 3}, {"fileId", nullptr},
                                    {"contentSha1", nullptr}, {"uploadTimestamp", nullptr}},
                                   {{"fileName", "f/large"}, {"contentLength", 3}, {"contentSha1", "none"}},
                                   {{"fileName", "f/d/"}, {"fileId", nullptr}, {"contentLength", nullptr}}})},
            {"nextFileName", nullptr}},
       0,
       [](const ItemsByName& items) {
         // Null id, checksum and timestamp leave those fields of the Item unset, and the text
         // "none" counts as no checksum. The name that ends in a slash is a folder, so its null
         // length does no harm, while a file without a length fails in the cases below.
         ASSERT_EQ(items.size(), 3u);
         const Item& n = items.at("n");
         EXPECT_FALSE(n.itemId());
         EXPECT_FALSE(n.checksum());
         EXPECT_FALSE(n.fileLastModified());
         EXPECT_EQ(n.fileSize(), 3u);
         EXPECT_FALSE(items.at("large").checksum());
         EXPECT_TRUE(items.at("d").isDirectory());
       }},
      {"entry without a name", json{{"files", json::array({{{"contentLength", 1}}})}}, -1, nullptr},
      {"entry whose name is null", json{{"files", json::array({{{"fileName", nullptr}}})}}, -1, nullptr},
      {"file without a length", json{{"files", json::array({{{"fileName", "f/x"}}})}}, -1, nullptr},
      {"file with a negative length", json{{"files", json::array({{{"fileName", "f/x"}, {"contentLength", -1}}})}},
       -1, nullptr},
      {"files missing", json{{"nextFileName", nullptr}}, -1, nullptr},
      {"files null", json{{"files", nullptr}}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the answer to one request only. The answers that succeed must therefore
    // end the listing at once, or the next request would go to the fake's real, empty folder.
    fake_.failNext(Call::ListFileNames, page(c.answer));
    Error error;
    std::optional<ItemsByName> items = list("/" + bucket_ + "/f", &error);
    if (c.code == 0) {
      ASSERT_TRUE(items) << error.fullDescription();
      c.check(*items);
    } else {
      EXPECT_FALSE(items);
      EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    }
  }
  // An answer that is no JSON gives the reader's error, not retried.
  fake_.failNext(Call::ListFileNames, B2Fake::Reply{200, "{\"files\": [", "application/json", {}});
  const size_t before = fake_.count(Call::ListFileNames);
  Error error;
  EXPECT_FALSE(list("/" + bucket_ + "/f", &error));
  EXPECT_EQ(error.domain(), "B2JSONErrorDomain");
  EXPECT_EQ(fake_.count(Call::ListFileNames) - before, 1u);

  // A next name that does not move on ends the listing with an error
  // instead of asking for the same page forever.
  fake_.failNext(Call::ListFileNames, page(json{{"files", json::array({file})}, {"nextFileName", "f/y"}}));
  fake_.failNext(Call::ListFileNames, page(json{{"files", json::array({file})}, {"nextFileName", "f/y"}}));
  EXPECT_FALSE(list("/" + bucket_ + "/f", &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_NE(error.description().find("does not advance"), std::string::npos) << error.description();
}

TEST_F(B2OperationsTest, DownloadsOfWholeFilesAndRanges) {
  const std::string content = bytes(5000, 1);
  // Characters with a meaning of their own in a URL, a space, a percent sign, and some that may
  // stand as they are, so the request target below shows how each is treated.
  const std::string name = "dir/a b+c&d@e=f?g#h%i~j;k";
  fake_.putFile(bucket_, name, content);
  fake_.putFile(bucket_, "short", bytes(99, 2));
  const std::string path = "/" + bucket_ + "/" + name;
  B2 b2 = client();
  Error error;

  std::optional<Data> whole = b2.contentsOfRange(ByteRange::wholeFile(), path, nullptr, nullptr, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(textOf(*whole), content);
  std::optional<Data> head = b2.contentsOfRange(ByteRange{0, 100}, path, nullptr, nullptr, &error);
  ASSERT_TRUE(head) << error.fullDescription();
  EXPECT_EQ(textOf(*head), content.substr(0, 100));
  // Offset 4321 plus 679 bytes is 5000, exactly the end of the file. HTTP ranges name the last
  // byte and not the one after it, hence "bytes=4321-4999" below.
  std::optional<Data> middle = b2.contentsOfRange(ByteRange{4321, 679}, path, nullptr, nullptr, &error);
  ASSERT_TRUE(middle) << error.fullDescription();
  EXPECT_EQ(textOf(*middle), content.substr(4321));

  std::vector<B2Fake::Recorded> downloads = callsOf(Call::Download);
  ASSERT_EQ(downloads.size(), 3u);
  // The space becomes %20 and not a plus, and a real plus becomes %2B, so the two can't be mixed
  // up. Slashes stay as they are and keep the folder structure in the path.
  EXPECT_EQ(downloads[0].request.target,
            "/file/" + bucket_ + "/dir/a%20b%2Bc%26d%40e%3Df%3Fg%23h%25i~j;k");
  EXPECT_FALSE(downloads[0].request.header("Range"));
  EXPECT_EQ(downloads[1].request.header("Range"), "bytes=0-99");
  EXPECT_EQ(downloads[2].request.header("Range"), "bytes=4321-4999");

  // A short answer fails at once.
  EXPECT_FALSE(b2.contentsOfRange(ByteRange{0, 100}, "/" + bucket_ + "/short", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "requested bytes at 0 length 100 but got 99 bytes");
  EXPECT_EQ(fake_.count(Call::Download), 4u);

  EXPECT_FALSE(b2.contentsOfRange(ByteRange::wholeFile(), "/" + bucket_ + "/missing", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound) << error.fullDescription();

  // An empty range needs no request; ranges past the 64-bit end and file
  // paths without a name fail before one.
  std::optional<Data> empty = b2.contentsOfRange(ByteRange{10, 0}, path, nullptr, nullptr, &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(b2.contentsOfRange(ByteRange{ByteRange::kWholeFile - 1, 5}, path, nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  for (const std::string& bad : {std::string("/") + bucket_, std::string("/") + bucket_ + "/", std::string("x/y")}) {
    EXPECT_FALSE(b2.contentsOfRange(ByteRange::wholeFile(), bad, nullptr, nullptr, &error)) << bad;
    EXPECT_EQ(error.description(), "invalid file path: must begin with bucket name");
  }
  // Three good reads, the short one and the missing file make five. The empty range, the
  // overflowing one and the three bad paths added none.
  EXPECT_EQ(fake_.count(Call::Download), 5u);

  // A transient failure is retried with a pause.
  fake_.failNext(Call::Download, B2Fake::errorReply(503, "service_unavailable", "busy"));
  ScriptedDelegate delegate(true);
  ASSERT_TRUE(b2.contentsOfRange(ByteRange{0, 100}, path, nullptr, &delegate, &error)) << error.fullDescription();
  // One failure means one question to the delegate; the successful second attempt asks nothing.
  EXPECT_EQ(delegate.asked, 1);
}

TEST_F(B2OperationsTest, UploadsKeepTheirURLUntilAnAttemptFails) {
  B2 b2 = client();
  const std::string name = "up/a b+c&d.bin";
  const Data data = dataOf(bytes(70000, 3));
  Error error;
  const Date before = Date::now();
  std::optional<Item> item = b2.createFileWithData(data, "/" + bucket_ + "/" + name, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "a b+c&d.bin");
  EXPECT_FALSE(item->isDirectory());
  EXPECT_EQ(item->fileSize(), data.size());
  EXPECT_EQ(item->checksum(), "sha1:" + SHA1Hash::hashData(data));
  ASSERT_TRUE(item->itemId());
  ASSERT_TRUE(item->fileLastModified());
  // The second of slack allows for a modification time that was cut down to whole seconds.
  EXPECT_GE(*item->fileLastModified(), Date(before.timeIntervalSince1970() - 1));
  EXPECT_EQ(fake_.fileContents(bucket_, name), textOf(data));

  std::vector<B2Fake::Recorded> uploads = callsOf(Call::UploadFile);
  ASSERT_EQ(uploads.size(), 1u);
  const TestHTTPRequest& sent = uploads[0].request;
  // The name travels in a header, so it is percent-encoded like a URL path: slashes are kept, and
  // plus and ampersand are encoded.
  EXPECT_EQ(sent.header("X-Bz-File-Name"), "up/a%20b%2Bc%26d.bin");
  EXPECT_EQ(sent.header("X-Bz-Content-Sha1"), SHA1Hash::hashData(data));
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");

  // The next upload on this thread reuses the URL; an empty file is fine.
  ASSERT_TRUE(b2.createFileWithData(Data(), "/" + bucket_ + "/up/empty", nullptr, nullptr, &error))
      << error.fullDescription();
  EXPECT_EQ(fake_.fileContents(bucket_, "up/empty"), "");
  // Two uploads but one fetched URL: the first left its URL behind, and the second took it up
  // again.
  EXPECT_EQ(fake_.count(Call::GetUploadUrl), 1u);

  // A failed attempt drops its URL: the retry fetches a new one.
  fake_.failNext(Call::UploadFile, B2Fake::errorReply(503, "service_unavailable", "c001_v0001000_t0044 is too busy"));
  ScriptedDelegate delegate(true);
  ASSERT_TRUE(b2.createFileWithData(dataOf("again"), "/" + bucket_ + "/up/again", nullptr, &delegate, &error))
      << error.fullDescription();
  EXPECT_EQ(delegate.asked, 1);
  EXPECT_EQ(fake_.count(Call::GetUploadUrl), 2u);
  uploads = callsOf(Call::UploadFile);
  // Counted over the whole test: the first file, the empty one, the refused attempt and its retry.
  // Entries 2 and 3 are therefore the failed attempt and the one after it.
  ASSERT_EQ(uploads.size(), 4u);
  // An upload URL comes with a token of its own, so a fresh pair has to differ in both the address
  // and the Authorization header.
  EXPECT_NE(uploads[2].request.header("Authorization"), uploads[3].request.header("Authorization"));
  EXPECT_NE(uploads[2].request.target, uploads[3].request.target);
}

TEST_F(B2OperationsTest, UploadFailuresThatAreNotRetried) {
  B2 b2 = client();
  const std::string path = "/" + bucket_ + "/up/file";
  Error error;
  // The thread holds an upload URL from the start.
  ASSERT_TRUE(b2.createFileWithData(dataOf("first"), path, nullptr, nullptr, &error)) << error.fullDescription();
  struct Case {
    const char* name;
    // Run just before the upload of its own case. Arranging all cases up front would queue their
    // faults together, and the later upload within a case would run into the next one.
    std::function<void()> arrange;
    int64_t code;
    std::string description;
  } cases[] = {
      {"the answer names another SHA-1", [&] { fake_.misreportNextUploadSha1(); }, -1,
       "sha1 of uploaded file does not match"},
      {"storage cap", [&] {
         fake_.failNext(Call::UploadFile, B2Fake::errorReply(403, "storage_cap_exceeded", "Cannot upload files, storage cap exceeded."));
       },
       kErrorStorageQuotaExceeded, "Cannot upload files, storage cap exceeded."},
      {"a refused file name", [&] { fake_.failNext(Call::UploadFile, B2Fake::errorReply(400, "bad_request", "File names must not contain DELETE")); },
       400, "File names must not contain DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The fake's counts run on through the whole test, so each case compares against the values
    // taken here.
    const size_t uploads = fake_.count(Call::UploadFile), urls = fake_.count(Call::GetUploadUrl);
    ScriptedDelegate delegate(true);
    EXPECT_FALSE(b2.createFileWithData(dataOf("data"), path, nullptr, &delegate, &error));
    EXPECT_EQ(error.code(), c.code) << error.fullDescription();
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(fake_.count(Call::UploadFile) - uploads, 1u);
    // The delegate would have agreed to a retry but wasn't even asked: these errors are final
    // before the caller's opinion matters.
    EXPECT_EQ(delegate.asked, 0);
    // The URL of the failed attempt is gone: the next upload fetches one.
    ASSERT_TRUE(b2.createFileWithData(dataOf("ok"), path, nullptr, nullptr, &error)) << error.fullDescription();
    // The failing attempt used the URL already held, and the upload that follows had to fetch one.
    // That new URL stays with the thread and puts the next case in the same starting position.
    EXPECT_EQ(fake_.count(Call::GetUploadUrl) - urls, 1u);
  }

  // An answer without "contentSha1" gives an Item without a checksum.
  fake_.failNext(Call::UploadFile, B2Fake::Reply{200, json{{"fileId", "4_zid"}, {"fileName", "up/file"}}.dump(),
                                                  "application/json", {}});
  std::optional<Item> item = b2.createFileWithData(dataOf("data"), path, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_FALSE(item->checksum());
  EXPECT_EQ(item->itemId(), "4_zid");
}

TEST_F(B2OperationsTest, BucketLookupsUseTheCacheAndAFilteredListing) {
  const std::string second = unique("second");
  fake_.addBucket(second);
  B2 b2 = client();
  Error error;
  const std::string missing = unique("missing");
  EXPECT_FALSE(b2.bucketIdForBucketName(missing, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "bucket '" + missing + "' not found");
  ASSERT_EQ(fake_.count(Call::ListBuckets), 1u);
  // A lookup by name asks the server for that one bucket only, so it learns nothing about the
  // others.
  EXPECT_NE(callsOf(Call::ListBuckets)[0].request.target.find("&bucketName=" + missing), std::string::npos);

  std::optional<std::string> id = b2.bucketIdForBucketName(bucket_, nullptr, &error);
  EXPECT_EQ(id, bucketId_);
  EXPECT_EQ(b2.bucketIdForBucketName(bucket_, nullptr, &error), bucketId_);
  // The search for the missing name was the first request, and the first lookup of bucket_ the
  // second. Its repeat was answered from the cache.
  EXPECT_EQ(fake_.count(Call::ListBuckets), 2u);

  // A listing of every bucket caches them all.
  ASSERT_TRUE(list("/", &error)) << error.fullDescription();
  EXPECT_EQ(fake_.count(Call::ListBuckets), 3u);
  EXPECT_TRUE(b2.bucketIdForBucketName(second, nullptr, &error));
  EXPECT_EQ(fake_.count(Call::ListBuckets), 3u);
}

TEST_F(B2OperationsTest, AKeyRestrictedToOneBucketWorks) {
  const std::string restricted = unique("rkey");
  const std::string own = unique("own");
  const std::string foreign = unique("foreign");
  fake_.addBucket(own);
  fake_.addBucket(foreign);
  // The third argument ties the key to the bucket `own`. The fake holds other buckets too, so
  // whatever shows up beyond `own` would be a mistake.
  fake_.addKey(restricted, kKey, own);
  fake_.putFile(own, "f/x", "restricted data");
  B2 b2(restricted, kKey);
  Error error;

  std::optional<ItemsByName> items = b2.itemsByNameInDirectory("/" + own + "/f", nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(fake_.count(Call::ListBuckets), 0u);  // the authorization named the bucket
  std::optional<Data> data = b2.contentsOfRange(ByteRange::wholeFile(), "/" + own + "/f/x", nullptr, nullptr, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(textOf(*data), "restricted data");
  ASSERT_TRUE(b2.createFileWithData(dataOf("new"), "/" + own + "/f/y", nullptr, nullptr, &error))
      << error.fullDescription();

  std::optional<ItemsByName> buckets = b2.itemsByNameInDirectory("/", nullptr, &error);
  ASSERT_TRUE(buckets) << error.fullDescription();
  // Listing "/" with this key gives just its own bucket, although the fake holds three.
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_TRUE(buckets->count(own));

  // Another bucket is simply not there, without refused requests.
  ScriptedDelegate delegate(true);
  // The bucket does exist on the fake, but the key may not see it. The client reports it as not
  // found, and the delegate isn't asked about a retry that could not help.
  EXPECT_FALSE(b2.bucketIdForBucketName(foreign, &delegate, &error));
  EXPECT_EQ(error.code(), kErrorNotFound) << error.fullDescription();
  EXPECT_EQ(delegate.asked, 0);
  for (const B2Fake::Recorded& r : fake_.calls()) EXPECT_NE(r.status, 401) << r.request.target;
  // A single authorization served the listing, the download, the upload and the bucket lookups. A
  // refused request would have shown up as a 401 in the loop above.
  EXPECT_EQ(fake_.count(Call::Authorize), 1u);
}

TEST_F(B2OperationsTest, DeletesNameOneVersionAndLookItsIdUpWhenNoneIsGiven) {
  B2 b2 = client();
  const std::string firstId = fake_.putFile(bucket_, "x/y", "one");
  // A name that begins with the whole of "x/y". It comes directly after it in name order, so a
  // lookup that doesn't compare the full name would take it by mistake once "x/y" is gone.
  fake_.putFile(bucket_, "x/yz", "longer name");
  Error error;
  ASSERT_TRUE(b2.removeFileAtPath("/" + bucket_ + "/x/y", firstId, nullptr, &error)) << error.fullDescription();
  std::vector<B2Fake::Recorded> deletes = callsOf(Call::DeleteFileVersion);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(json::parse(deletes[0].request.body), (json{{"fileName", "x/y"}, {"fileId", firstId}}));
  EXPECT_FALSE(fake_.fileContents(bucket_, "x/y"));
  EXPECT_EQ(fake_.count(Call::ListBuckets), 0u);  // a delete with an id needs no bucket id

  // Without an id: the current version of exactly that name.
  fake_.putFile(bucket_, "x/y", "old");
  fake_.putFile(bucket_, "x/y", "new");
  ASSERT_TRUE(b2.removeFileAtPath("/" + bucket_ + "/x/y", std::nullopt, nullptr, &error)) << error.fullDescription();
  // Only the newest version was deleted, so the one stored before it is current again. A removal
  // without an id thus doesn't always make the name disappear.
  EXPECT_EQ(fake_.fileContents(bucket_, "x/y"), "old");
  std::vector<B2Fake::Recorded> lookups = callsOf(Call::ListFileNames);
  ASSERT_EQ(lookups.size(), 1u);
  json body = json::parse(lookups[0].request.body);
  // The lookup starts the listing at the wanted name and asks for one entry. If the file exists it
  // is that entry; otherwise the next name in order comes back and has to be turned down.
  EXPECT_EQ(body["startFileName"], "x/y");
  EXPECT_EQ(body["maxFileCount"], 1);

  // A name that only begins another one is absent.
  ASSERT_TRUE(b2.removeFileAtPath("/" + bucket_ + "/x/y", std::string(), nullptr, &error)) << error.fullDescription();
  const size_t deletesBefore = fake_.count(Call::DeleteFileVersion);
  EXPECT_FALSE(b2.removeFileAtPath("/" + bucket_ + "/x/y", std::nullopt, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound) << error.fullDescription();
  // The lookup now yields "x/yz", which isn't the wanted name, so the client stops before it sends
  // a delete.
  EXPECT_EQ(fake_.count(Call::DeleteFileVersion), deletesBefore);
  EXPECT_EQ(fake_.fileContents(bucket_, "x/yz"), "longer name");

  EXPECT_FALSE(b2.removeFileAtPath("/" + bucket_, std::nullopt, nullptr, &error));
  EXPECT_EQ(error.description(), "invalid file path: must begin with bucket name");
}

TEST_F(B2OperationsTest, CreatedBucketsArePrivateWithTheLifecycleRuleWhenAsked) {
  B2 b2 = client();
  Error error;
  const std::string kept = unique("kept");
  ASSERT_TRUE(b2.createBucket(kept, true, nullptr, &error)) << error.fullDescription();
  // The whole body is compared, so a member too many fails the test just as a missing one does.
  // The order of the members doesn't matter, since both sides are parsed JSON objects.
  EXPECT_EQ(json::parse(fake_.lastCreateBucketBody()),
            (json{{"accountId", B2Fake::kAccountId},
                  {"bucketName", kept},
                  {"bucketType", "allPrivate"},
                  {"lifecycleRules", json::array({{{"daysFromHidingToDeleting", 1},
                                                   {"daysFromUploadingToHiding", nullptr},
                                                   {"fileNamePrefix", ""}}})}}));
  const std::string plain = unique("plain");
  ASSERT_TRUE(b2.createBucket(plain, false, nullptr, &error)) << error.fullDescription();
  // Without the rule the member is left out altogether and not sent as null or as an empty array.
  EXPECT_FALSE(json::parse(fake_.lastCreateBucketBody()).contains("lifecycleRules"));
  EXPECT_TRUE(fake_.bucketId(plain));
  EXPECT_FALSE(b2.createBucket(plain, false, nullptr, &error));
  // The service's own error code is kept under "b2Code", so callers can tell a name already taken
  // from other refusals without reading the message.
  EXPECT_EQ(error.stringEntry("b2Code"), "duplicate_bucket_name");
}

TEST_F(B2OperationsTest, ListingsThatWouldNeverEndFail) {
  for (const char* name : {"d/a", "d/b", "d/c"}) fake_.putFile(bucket_, name, "x");
  // Taken from the check itself, so both the expected request count and the message follow if the
  // limit is changed.
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  // The number in each case is how many list requests may be sent. A repeated page is caught at
  // the second, when 'd/c' is named again. An empty page that claims more is no error by itself,
  // so those are followed until `bound` of them have come in a row.
  const std::vector<ListingFaultCase> cases = {
      {ListingFault::kRepeatFirstPage, 2, "b2 listing of /d does not advance past 'd/c' at page 2 (next 'd/c')"},
      {ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("b2 listing of /d sent %d empty pages in a row that claim more, up to page %d", bound,
                        bound)},
  };
  // The helper gets three hooks: one to set the fault on the fake, one to count the list requests
  // so far, and one to run the listing and tell whether it succeeded. The listing has no delegate
  // that could agree to retries.
  expectListingFaultsFail(
      cases, "B2ErrorDomain", [&](ListingFault f) { fake_.setListingFault(f); },
      [&] { return callsOf(Call::ListFileNames).size(); },
      [&](Error* error) { return static_cast<bool>(list("/" + bucket_ + "/d", error)); });
}

// The S3 client and the S3 adapter against s3rver, every request's
// signature checked by the botocore front (support/s3_peer.py), once with
// signature version 4 and once with version 2.
#include <gtest/gtest.h>

#include <sstream>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/s3/S3ItemFS.h"
#include "keelson/s3/S3Lister.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

constexpr const char* kUUID = "6F1A3C2E-0D4B-4E8F-9A7B-1C2D3E4F5A6B";

class S3rverTest : public ::testing::TestWithParam<int32_t> {
 protected:
  static void SetUpTestSuite() { peer_ = new S3TestPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ok()) << peer_->failure();
    s3_ = std::make_unique<S3Service>(testProvider(GetParam(), "S3RVER", "S3RVER"), "127.0.0.1", peer_->port(),
                                      false);
    bucket_ = "kiv-v" + std::to_string(GetParam()) + "-" + std::to_string(++counter_);
    Error error;
    ASSERT_TRUE(s3_->createS3Bucket(bucket_, std::nullopt, nullptr, &error)) << error.fullDescription();
    verifiedBefore_ = peer_->verifiedCount();
    rejectedBefore_ = peer_->rejectedCount();
  }
  void TearDown() override {
    EXPECT_EQ(peer_->rejectedCount() - rejectedBefore_, expectedRejections_) << peer_->log();
  }

  void put(const std::string& key, const std::string& text) {
    Error error;
    ASSERT_TRUE(s3_->createFileWithData(dataOf(text), "/" + bucket_ + "/" + key, false, nullptr, nullptr, &error))
        << key << ": " << error.fullDescription();
  }
  // Listing requests of the front's log since the test began.
  std::vector<std::string> listingRequests() const {
    std::vector<std::string> lines;
    std::istringstream in(peer_->log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("GET /" + bucket_ + "/?prefix=") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static S3TestPeer* peer_;
  static int counter_;
  std::unique_ptr<S3Service> s3_;
  std::string bucket_;
  size_t verifiedBefore_ = 0;
  size_t rejectedBefore_ = 0;
  size_t expectedRejections_ = 0;
};
S3TestPeer* S3rverTest::peer_ = nullptr;
int S3rverTest::counter_ = 0;

}  // namespace

TEST_P(S3rverTest, UploadReadRangeDelete) {
  const std::string path = "/" + bucket_ + "/folder/hello";
  Error error;
  std::optional<Item> item = s3_->createFileWithData(dataOf("hello"), path, false, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "hello");
  EXPECT_EQ(item->fileSize(), 5u);
  EXPECT_EQ(item->checksum(), "md5:5d41402abc4b2a76b9719d911017c592");

  std::string big;
  for (int i = 0; i < 1000; ++i) big += static_cast<char>('a' + i % 26);
  put("folder/big", big);
  std::optional<Data> whole = s3_->contentsOfRange(ByteRange::wholeFile(), "/" + bucket_ + "/folder/big", nullptr,
                                                   nullptr, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(textOf(*whole), big);
  std::optional<Data> range = s3_->contentsOfRange(ByteRange{100, 10}, "/" + bucket_ + "/folder/big", nullptr,
                                                   nullptr, &error);
  ASSERT_TRUE(range) << error.fullDescription();
  EXPECT_EQ(textOf(*range), big.substr(100, 10));
  // A range past the end gets fewer bytes than asked for.
  Error shortError;
  EXPECT_FALSE(s3_->contentsOfRange(ByteRange{995, 10}, "/" + bucket_ + "/folder/big", nullptr, nullptr, &shortError));
  EXPECT_EQ(shortError.code(), -1);
  EXPECT_EQ(shortError.description(), "requested bytes at 995 length 10 but got 5 bytes");

  EXPECT_EQ(s3_->isObjectRestoredAtPath(path, nullptr, &error), std::optional<bool>(true));

  Error missing;
  EXPECT_FALSE(s3_->contentsOfRange(ByteRange::wholeFile(), "/" + bucket_ + "/nothing", nullptr, nullptr, &missing));
  EXPECT_EQ(missing.domain(), "S3ServiceErrorDomain");
  EXPECT_EQ(missing.code(), kErrorNotFound);
  EXPECT_EQ(missing.stringEntry("AmazonCode"), "NoSuchKey");
  Error missingHead;
  EXPECT_FALSE(s3_->isObjectRestoredAtPath("/" + bucket_ + "/nothing", nullptr, &missingHead));
  EXPECT_EQ(missingHead.code(), kErrorNotFound);

  ASSERT_TRUE(s3_->removeFileAtPath(path, nullptr, &error)) << error.fullDescription();
  Error gone;
  EXPECT_FALSE(s3_->contentsOfRange(ByteRange::wholeFile(), path, nullptr, nullptr, &gone));
  EXPECT_EQ(gone.code(), kErrorNotFound);
  Error bucketOnly;
  EXPECT_FALSE(s3_->removeFileAtPath("/" + bucket_, nullptr, &bucketOnly));
  EXPECT_EQ(bucketOnly.code(), -51003);

  // Every request of the test passed the signature check.
  EXPECT_GE(peer_->verifiedCount() - verifiedBefore_, 9u);
}

TEST_P(S3rverTest, KeysWithReservedCharactersAreTheirOwnKeys) {
  const std::vector<std::string> keys = {"odd/a b+c&d=e", "odd/a b+c&d=e$f", "odd/100%", "odd/x?y#z", "odd/a+b",
                                         "odd/a b"};
  for (const std::string& k : keys) put(k, "content of " + k);
  Error error;
  std::optional<ItemsByName> items = s3_->itemsByNameInDirectory("/" + bucket_ + "/odd", nullptr, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), keys.size());
  for (const std::string& k : keys) {
    std::string name = k.substr(4);
    ASSERT_TRUE(items->count(name)) << name;
    std::optional<Data> d = s3_->contentsOfRange(ByteRange::wholeFile(), "/" + bucket_ + "/" + k, nullptr, nullptr,
                                                 &error);
    ASSERT_TRUE(d) << k << ": " << error.fullDescription();
    EXPECT_EQ(textOf(*d), "content of " + k);
  }
  // A prefix with "&", "=" and "+" lists only what begins with it.
  S3Lister lister(testProvider(GetParam(), "S3RVER", "S3RVER"), "127.0.0.1", peer_->port(), false,
                  "/" + bucket_ + "/odd/a b+c&d=", std::nullopt, nullptr);
  std::optional<ItemsByName> prefixed = lister.itemsByName(&error);
  ASSERT_TRUE(prefixed) << error.fullDescription();
  EXPECT_EQ(prefixed->size(), 2u);
}

TEST_P(S3rverTest, PagingAndCommonPrefixes) {
  for (int i = 0; i < 1200; ++i) put(stringWithFormat("many/file%04d", i), "x");
  Error error;
  std::optional<ItemsByName> items = s3_->itemsByNameInDirectory("/" + bucket_ + "/many/", nullptr, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 1200u);
  const Item& one = items->at("file0042");
  EXPECT_FALSE(one.isDirectory());
  EXPECT_EQ(one.fileSize(), 1u);
  EXPECT_EQ(one.checksum(), "md5:" + MD5Hash::hashData(dataOf("x")));
  EXPECT_EQ(one.storageClass(), "STANDARD");
  EXPECT_TRUE(one.fileLastModified());
  std::vector<std::string> pages = listingRequests();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].find("marker="), std::string::npos);
  EXPECT_NE(pages[1].find("marker=many%2Ffile0499"), std::string::npos) << pages[1];
  EXPECT_NE(pages[2].find("marker=many%2Ffile0999"), std::string::npos) << pages[2];

  // Folders: each holds one object (s3rver leaves out a folder that holds
  // only folders).
  for (int i = 0; i < 700; ++i) put(stringWithFormat("tree/dir%04d/f", i), "y");
  put("tree/dir0005", "an object named like a folder");
  CountingDelegate delegate;
  items = s3_->itemsByNameInDirectory("/" + bucket_ + "/tree", &delegate, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_EQ(items->size(), 700u);
  EXPECT_TRUE(items->at("dir0699").isDirectory());
  EXPECT_FALSE(items->at("dir0005").isDirectory());  // the object wins
  // s3rver 3.7.1 does not count common prefixes towards a page's 500
  // entries (the paging over prefixes is tested against the scripted
  // fake); the cancel check runs before each page it sends.
  pages = listingRequests();
  EXPECT_EQ(static_cast<size_t>(delegate.asked), pages.size() - 3);

  // A delegate that cancels stops the listing before its first page.
  CountingDelegate no(false);
  Error cancelled;
  EXPECT_FALSE(s3_->itemsByNameInDirectory("/" + bucket_ + "/tree", &no, nullptr, &cancelled));
  EXPECT_EQ(cancelled.domain(), "TestDelegateDomain");
  EXPECT_EQ(listingRequests().size(), pages.size());

  // A bucket that does not exist lists as empty.
  std::optional<ItemsByName> none = s3_->itemsByNameInDirectory("/no-such-bucket-here/x", nullptr, nullptr, &error);
  ASSERT_TRUE(none) << error.fullDescription();
  EXPECT_TRUE(none->empty());
}

TEST_P(S3rverTest, BucketsAtTheRoot) {
  Error error;
  std::optional<ItemsByName> buckets = s3_->itemsByNameInDirectory("/", nullptr, nullptr, &error);
  ASSERT_TRUE(buckets) << error.fullDescription();
  ASSERT_TRUE(buckets->count(bucket_));
  EXPECT_TRUE(buckets->at(bucket_).isDirectory());
  EXPECT_EQ(s3_->s3BucketExists(bucket_, nullptr, &error), std::optional<bool>(true));
  EXPECT_EQ(s3_->s3BucketExists("kiv-not-there", nullptr, &error), std::optional<bool>(false));
}

TEST_P(S3rverTest, AdapterFansOutTheObjectsFolder) {
  Error error;
  std::unique_ptr<S3ItemFS> fs =
      S3ItemFS::create(*URL::create("http://S3RVER@127.0.0.1:" + std::to_string(peer_->port()) + "/" + bucket_),
                       "S3RVER", GetParam() == 4 ? 4 : 2, false, &error);
  ASSERT_TRUE(fs) << error.fullDescription();
  const std::string objects = "/" + bucket_ + "/" + kUUID + "/objects";
  const std::string rest = std::string(38, 'e');
  std::optional<Item> created = fs->createFileWithData(dataOf("blob"), rest, nullptr, nullptr,
                                                       objects + "/3f/" + rest, nullptr, nullptr, &error);
  ASSERT_TRUE(created) << error.fullDescription();
  EXPECT_EQ(created->name(), rest);
  // Stored under the flat key.
  std::optional<Data> flat = s3_->contentsOfRange(ByteRange::wholeFile(), objects + "/3f" + rest, nullptr, nullptr,
                                                  &error);
  ASSERT_TRUE(flat) << error.fullDescription();
  EXPECT_EQ(textOf(*flat), "blob");

  const size_t before = peer_->verifiedCount();
  std::optional<ItemsByName> folders = fs->itemsByNameInDirectoryItem(nullptr, objects, nullptr, nullptr, &error);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 256u);
  EXPECT_TRUE(folders->at("00").isDirectory() && folders->at("ff").isDirectory());
  EXPECT_EQ(peer_->verifiedCount(), before);  // no request

  std::optional<ItemsByName> inside = fs->itemsByNameInDirectoryItem(nullptr, objects + "/3f", nullptr, nullptr, &error);
  ASSERT_TRUE(inside) << error.fullDescription();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ(inside->begin()->first, rest);
  EXPECT_EQ(inside->begin()->second.fileSize(), 4u);
  std::optional<Data> read = fs->contentsOfRange(ByteRange{1, 2}, nullptr, objects + "/3f/" + rest, nullptr, nullptr,
                                                 &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_EQ(textOf(*read), "lo");
  EXPECT_TRUE(fs->removeFileItem(Item(), objects + "/3f/" + rest, nullptr, &error)) << error.fullDescription();
  inside = fs->itemsByNameInDirectoryItem(nullptr, objects + "/3f", nullptr, nullptr, &error);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->empty());
}

TEST_P(S3rverTest, AWrongSecretIsRefusedByTheSignatureCheck) {
  S3Service wrong(testProvider(GetParam(), "S3RVER", "not the secret"), "127.0.0.1", peer_->port(), false);
  Error error;
  EXPECT_FALSE(wrong.contentsOfRange(ByteRange::wholeFile(), "/" + bucket_ + "/k", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorS3ServiceError);
  EXPECT_EQ(error.stringEntry("AmazonCode"), "SignatureDoesNotMatch");
  EXPECT_EQ(error.integerEntry("HTTPStatusCode"), 403);
  EXPECT_TRUE(error.stringEntry("KivStringToSign"));
  EXPECT_EQ(error.stringEntry("KivCanonicalRequest").has_value(), GetParam() == 4);
  expectedRejections_ = 1;
}

INSTANTIATE_TEST_SUITE_P(SignatureVersions, S3rverTest, ::testing::Values(4, 2),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "V" + std::to_string(info.param);
                         });

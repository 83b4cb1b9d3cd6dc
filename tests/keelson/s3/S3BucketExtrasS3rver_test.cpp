// The bucket extras against s3rver behind the botocore signature front
// (support/s3_peer.py): the bucket owner from the bucket list, the parallel
// lister over real objects, and a real multi-object delete answer read by
// S3MultiDeleteResponse.
#include <gtest/gtest.h>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/s3/S3MultiDeleteResponse.h"
#include "keelson/s3/S3ObjectsLister.h"
#include "keelson/s3/S3Owner.h"
#include "keelson/s3/S3Request.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/shared/StringExtra.h"

namespace {

// Googletest builds a new fixture object for each test, so the peer and the counter are static to
// outlive it. The tests share one peer but work in separate buckets.
class S3rverExtrasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new S3TestPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a peer that did not start.
    ASSERT_TRUE(peer_->ok()) << peer_->failure();
    s3_ = std::make_unique<S3Service>(provider(), "127.0.0.1", peer_->port(), false);
    // Gives "kiv-extras-1", "kiv-extras-2" and so on, so objects left by one test cannot appear in
    // another's listing.
    bucket_ = "kiv-extras-" + std::to_string(++counter_);
    Error error;
    ASSERT_TRUE(s3_->createS3Bucket(bucket_, std::nullopt, nullptr, &error)) << error.fullDescription();
  }
  // Fails a test whose own checks passed if the peer rejected a request along the way.
  void TearDown() override { EXPECT_EQ(peer_->rejectedCount(), 0u) << peer_->log(); }

  static std::shared_ptr<S3AuthorizationProvider> provider() { return testProvider(4, "S3RVER", "S3RVER"); }
  // Stores the key as the object's own contents, so size and checksum can be worked out from the
  // key. A failed assertion leaves only this helper, not the calling test.
  void put(const std::string& key) {
    Error error;
    ASSERT_TRUE(s3_->createFileWithData(dataOf(key), "/" + bucket_ + "/" + key, false, nullptr, nullptr, &error))
        << key << ": " << error.fullDescription();
  }

  static S3TestPeer* peer_;
  static int counter_;
  std::unique_ptr<S3Service> s3_;
  std::string bucket_;
};
S3TestPeer* S3rverExtrasTest::peer_ = nullptr;
int S3rverExtrasTest::counter_ = 0;

}  // namespace

TEST_F(S3rverExtrasTest, OwnerOfTheBuckets) {
  Error error;
  std::optional<S3Owner> owner = s3_->s3OwnerWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(owner) << error.fullDescription();
  EXPECT_FALSE(owner->idString().empty());
  EXPECT_FALSE(owner->displayName().empty());
}

TEST_F(S3rverExtrasTest, ParallelListingOfEveryObjectBelowAPath) {
  const std::vector<std::string> keys = {"o/00aa", "o/00ab", "o/7fzz", "o/ff/deep/x", "o/c1/x", "o/zz-outside"};
  for (const std::string& key : keys) put(key);
  // Shares its last name with "o/00aa" but lies outside the listed path. Taking that entry's place
  // would show below as 10 bytes instead of 6.
  put("other/00aa");
  S3ObjectsLister lister(provider(), "127.0.0.1", peer_->port(), false, "/" + bucket_ + "/o/", nullptr);
  Error error;
  std::optional<ItemsByName> items = lister.itemsByName(&error);
  ASSERT_TRUE(items) << error.fullDescription();
  // "o/zz-outside" lies under no hex prefix; the two "x" keys merge into one.
  std::vector<std::string> names;
  for (const auto& [name, item] : *items) names.push_back(name);
  // Comparing in sequence relies on ItemsByName iterating in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"00aa", "00ab", "7fzz", "x"}));
  EXPECT_EQ(items->at("00aa").fileSize(), 6u);
  EXPECT_EQ(items->at("00aa").checksum(), "md5:" + MD5Hash::hashData(dataOf("o/00aa")));
}

// One of the three keys was never stored: S3 counts deleting a missing key as success, so no error
// code is expected for it.
TEST_F(S3rverExtrasTest, MultiObjectDeleteAnswer) {
  put("a");
  put("b");
  const std::string body =
      "<Delete><Object><Key>a</Key></Object><Object><Key>b</Key></Object><Object><Key>never-there</Key></Object>"
      "</Delete>";
  Error error;
  std::unique_ptr<S3Request> r = S3Request::create("POST", "127.0.0.1", peer_->port(), false, "/" + bucket_ + "/",
                                                   std::string("delete"), provider(), nullptr, &error);
  ASSERT_TRUE(r);
  // The digest must cover exactly the bytes sent as the body, hence the same string for both.
  r->setRequestHeader(MD5Hash::hashDataBase64Encode(dataOf(body)), "Content-MD5");
  r->setRequestBody(dataOf(body));
  std::optional<Data> answer = r->dataWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(answer) << error.fullDescription();
  // Without this check, an answer of some other kind that yields no error codes would pass the
  // next expectation.
  ASSERT_NE(textOf(*answer).find("<Deleted>"), std::string::npos) << textOf(*answer);
  EXPECT_TRUE(S3MultiDeleteResponse(*answer).errorCodesByPath().empty()) << textOf(*answer);
  // Lists the bucket again to confirm that the objects are really gone, not just reported as
  // deleted.
  std::optional<ItemsByName> left = s3_->itemsByNameInDirectory("/" + bucket_ + "/", nullptr, nullptr, &error);
  ASSERT_TRUE(left) << error.fullDescription();
  EXPECT_TRUE(left->empty());
}

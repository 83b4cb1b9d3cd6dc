// What the Depot takes from an S3 target (s3rver behind the signature
// checking front) for one pack: as much as the pack set's listing says the
// pack has, even far above the general body bound of 32 MiB, and not one
// byte more; without a listed size, as much as a pack of its pack set may
// hold, and never more than that whatever a listing claims.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestPeer.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "keelson/targets/Target.h"
#include "repo/Depot.h"
#include "repo/ObjectLimits.h"
#include "repo/StorageType.h"

namespace {

constexpr const char* kTargetUUID = "5E1D2C3B-4A59-4687-A6B5-C4D3E2F1A0B9";
constexpr const char* kComputerUUID = "C0FFEE00-1111-4222-8333-444455556666";
constexpr const char* kBucketUUID = "B0CCE700-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
constexpr const char* kS3Bucket = "pack-bounds";

// `length` bytes of a pseudo-random sequence: a pack's bytes as far as a
// download is concerned.
Data packBytes(size_t length, uint64_t seed) {
  Data data(length);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

class DepotReadBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << peer_.failure();
    char tmpl[] = "/tmp/kiv-packbounds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* oldHome = getenv("HOME");
    if (oldHome) savedHome_ = oldHome;
    setenv("HOME", home_.c_str(), 1);
    keychain_ = std::make_shared<MemoryKeychain>();
    KeychainFactory::setKeychainForTesting(keychain_);
    ASSERT_TRUE(keychain_->createOrUpdateItemWithLabel(Target::kSecretLabel, kTargetUUID, dataFromString("S3RVER"),
                                                       std::nullopt, nullptr));
    Error error;
    ASSERT_TRUE(s3_.createS3Bucket(kS3Bucket, std::nullopt, nullptr, &error)) << error.fullDescription();
  }

  void TearDown() override {
    KeychainFactory::setKeychainForTesting(nullptr);
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // A new Depot of the target: nothing listed yet.
  std::shared_ptr<Depot> newDepot() {
    std::shared_ptr<Target> target = Target::create(
        kTargetUUID, *URL::create("http://S3RVER@127.0.0.1:" + std::to_string(peer_.port()) + "/" + kS3Bucket),
        TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    Error error;
    std::shared_ptr<Depot> depot = Depot::create(target, kComputerUUID, nullptr, &error);
    EXPECT_TRUE(depot) << error.fullDescription();
    return depot;
  }

  // Stores the bytes as a pack of the pack set ("-trees" or "-blobs").
  PackId putPack(const std::string& packSetSuffix, const Data& bytes) {
    PackId packId(std::string(kBucketUUID) + packSetSuffix, SHA1Hash::hashData(bytes));
    const std::string path = std::string("/") + kS3Bucket + "/" + kComputerUUID + "/packsets/" +
                             packId.packSetName() + "/" + packId.packSHA1() + ".pack";
    Error error;
    EXPECT_TRUE(s3_.createFileWithData(bytes, path, false, nullptr, nullptr, &error)) << error.fullDescription();
    return packId;
  }

  static void expectRefused(const std::optional<Data>& data, const Error& error, const std::string& text) {
    EXPECT_FALSE(data);
    EXPECT_EQ(error.domain(), "HTTPConnectionErrorDomain") << error.fullDescription();
    EXPECT_NE(error.description().find(text), std::string::npos) << error.description();
  }

  S3TestPeer peer_;
  S3Service s3_{testProvider(4, "S3RVER", "S3RVER"), "127.0.0.1", peer_.port(), false};
  std::string home_;
  std::optional<std::string> savedHome_;
  std::shared_ptr<MemoryKeychain> keychain_;
};

}  // namespace

TEST_F(DepotReadBounds, APackIsReadUpToItsListedSizeAndNotOneByteMore) {
  // A trees pack above both the general body bound and every pack of small
  // objects: one large tree made it so.
  const Data pack = packBytes(40 * 1024 * 1024 + 17, 1);
  const PackId packId = putPack("-trees", pack);
  std::shared_ptr<Depot> depot = newDepot();
  Error error;
  auto listed = depot->packIdsForPackSet(packId.packSetName(), kStorageTypeS3, &error);
  ASSERT_TRUE(listed) << error.fullDescription();
  ASSERT_EQ(listed->count(packId), 1u);
  std::optional<Data> read = depot->packDataForPackId(packId, kStorageTypeS3, false, &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_TRUE(*read == pack);

  const std::string size = std::to_string(pack.size());
  peer_.setHostileAnswers(R"({"mode": "transfer", "case": "overlong"})");
  read = depot->packDataForPackId(packId, kStorageTypeS3, false, &error);
  expectRefused(read, error, "announces " + std::to_string(pack.size() + 1) + " bytes, more than the " + size);
  peer_.setHostileAnswers(R"({"mode": "transfer", "case": "overlong", "chunked": true})");
  read = depot->packDataForPackId(packId, kStorageTypeS3, false, &error);
  expectRefused(read, error, "bytes, more than the " + size + " it may have");
  peer_.setHostileAnswers("");
  EXPECT_EQ(peer_.rejectedCount(), 0u) << peer_.log();
}

TEST_F(DepotReadBounds, WithoutAListedSizeAPackHasWhatAPackOfItsPackSetMayHold) {
  const Data trees = packBytes(40 * 1024 * 1024 + 17, 2);
  const PackId treesPack = putPack("-trees", trees);
  // The largest blobs pack, and one byte more than it may be.
  const Data largestBlobs = packBytes(ObjectLimits::kMaxBlobsPackLength, 3);
  const PackId largestBlobsPack = putPack("-blobs", largestBlobs);
  const Data overlongBlobs = packBytes(ObjectLimits::kMaxBlobsPackLength + 1, 4);
  const PackId overlongBlobsPack = putPack("-blobs", overlongBlobs);
  const std::string blobsBound = "more than the " + std::to_string(ObjectLimits::kMaxBlobsPackLength) + " it may have";

  // Read before any listing of their pack sets.
  std::shared_ptr<Depot> depot = newDepot();
  Error error;
  std::optional<Data> read = depot->packDataForPackId(treesPack, kStorageTypeS3, false, &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_TRUE(*read == trees);
  read = depot->packDataForPackId(largestBlobsPack, kStorageTypeS3, false, &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_TRUE(*read == largestBlobs);
  expectRefused(depot->packDataForPackId(overlongBlobsPack, kStorageTypeS3, false, &error), error, blobsBound);

  // A listing that gives a pack more than its pack set's packs may hold
  // does not widen the bound.
  auto listed = depot->packIdsForPackSet(overlongBlobsPack.packSetName(), kStorageTypeS3, &error);
  ASSERT_TRUE(listed) << error.fullDescription();
  ASSERT_EQ(listed->count(overlongBlobsPack), 1u);
  expectRefused(depot->packDataForPackId(overlongBlobsPack, kStorageTypeS3, false, &error), error, blobsBound);
  EXPECT_EQ(peer_.rejectedCount(), 0u) << peer_.log();
}

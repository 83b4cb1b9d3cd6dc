// Blob keys: construction from SHA-1 text, the two equalities, the
// description texts, and the record read by tree version against golden
// bytes.
#include <gtest/gtest.h>

#include "repo/BlobKey.h"
#include "keelson/io/StringIO.h"
#include "repo/BlobKeyIO.h"
#include "repo/StorageType.h"
#include "repo/support/RepoFixtures.h"

using repotest::fixture;
using repotest::prefix;
using repotest::reader;

namespace {

const std::string kSHA1 = std::string(40, 'a');

TEST(BlobKey, SHA1TextForms) {
  auto lower = BlobKey::createWithSHA1("0123456789abcdef0123456789abcdef01234567", 1, true, 0, nullptr);
  auto upper = BlobKey::createWithSHA1("0123456789ABCDEF0123456789ABCDEF01234567", 1, true, 0, nullptr);
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->sha1(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(upper->sha1Bytes()[0], 0x01);

  // A 41st character is ignored by the hex decoding.
  auto longer = BlobKey::createWithSHA1("0123456789abcdef0123456789abcdef012345678", 1, true, 0, nullptr);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, *lower);

  struct Case {
    std::optional<std::string> text;
    const char* domain;
    std::string description;
  };
  std::vector<Case> bad = {
      {std::string(38, 'a'), "BlobKeyErrorDomain",
       "invalid sha1 '" + std::string(38, 'a') + "' for BlobKey (must be 20 bytes)"},
      {std::string(42, 'a'), "BlobKeyErrorDomain",
       "invalid sha1 '" + std::string(42, 'a') + "' for BlobKey (must be 20 bytes)"},
      {std::string(39, 'a') + "g", "NSStringExtraErrorDomain", "invalid hex string " + std::string(39, 'a') + "g"},
      {std::nullopt, "BlobKeyErrorDomain", "invalid sha1 '(null)' for BlobKey (must be 20 bytes)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.description);
    Error e;
    EXPECT_FALSE(BlobKey::createWithSHA1(c.text, 1, true, 0, &e));
    EXPECT_EQ(e.domain(), c.domain);
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), c.description);
  }
}

TEST(BlobKey, TwoEqualities) {
  auto a = *BlobKey::createWithSHA1(kSHA1, 1, true, 0, nullptr);
  auto lz4 = *BlobKey::createWithSHA1(kSHA1, 1, true, 2, nullptr);
  auto glacierPath = BlobKey(a, kStorageTypeS3Glacier);
  auto legacy = *BlobKey::createWithSHA1(kSHA1, 1, false, 0, nullptr);
  EXPECT_TRUE(a.isEqualToBlobKey(lz4));
  EXPECT_FALSE(a == lz4);
  EXPECT_EQ(a.hash(), lz4.hash());
  EXPECT_TRUE(a.isEqualToBlobKey(glacierPath));
  EXPECT_FALSE(a == glacierPath);
  EXPECT_EQ(glacierPath.storageType(), kStorageTypeS3Glacier);
  EXPECT_FALSE(a.isEqualToBlobKey(legacy));
  auto vault = *BlobKey::createWithSHA1(kSHA1, std::string("id"), 5, Date(1), 0, nullptr);
  auto vault2 = *BlobKey::createWithSHA1(kSHA1, std::string("other"), 5, Date(1), 0, nullptr);
  EXPECT_EQ(vault.storageType(), kStorageTypeGlacier);
  EXPECT_FALSE(vault.stretchEncryptionKey());
  EXPECT_FALSE(vault == vault2);
  EXPECT_TRUE(vault.isEqualToBlobKey(vault2));
}

TEST(BlobKey, Descriptions) {
  auto zero = *BlobKey::createWithSHA1(std::string(40, '0'), kStorageTypeS3, true, 0, nullptr);
  EXPECT_EQ(zero.description(),
            "<BlobKey sha1=0000000000000000000000000000000000000000,type=Standard,stretchedkey=YES,compression=0>");
  auto s3g = *BlobKey::createWithSHA1(kSHA1, kStorageTypeS3Glacier, false, 2, nullptr);
  EXPECT_EQ(s3g.description(), "<BlobKey sha1=" + kSHA1 + ",type=S3Glacier,stretchedkey=NO,compression=2>");
  auto vault = *BlobKey::createWithSHA1(kSHA1, std::string("arch"), 99, Date(0), 1, nullptr);
  EXPECT_EQ(vault.description(), "<BlobKey sha1=" + kSHA1 +
                                     ",type=Glacier,archiveId=arch,archiveSize=99,archiveUploadedDate=" +
                                     Date(0).description() + ",stretchedkey=NO,compression=1>");
}

// One full (current-layout) record read as each tree version: older
// versions consume fewer fields and fill the rest with defaults.
TEST(BlobKeyIO, ReadsByTreeVersion) {
  struct Case {
    const char* file;
    int32_t version;
    bool stretch;
    uint32_t storage;
    uint64_t left;  // bytes of the record not consumed
  };
  std::vector<Case> cases = {
      {"blobkey_v22.bin", 13, false, 1, 15}, {"blobkey_v22.bin", 14, true, 1, 14},
      {"blobkey_v22.bin", 16, true, 1, 14},  {"blobkey_v22.bin", 17, true, 3, 0},
      {"blobkey_v22.bin", 22, true, 3, 0},   {"blobkey_v13.bin", 13, false, 1, 0},
      {"blobkey_v16.bin", 16, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + std::to_string(c.version));
    auto r = reader(fixture(c.file));
    std::optional<BlobKey> key;
    Error e;
    ASSERT_TRUE(BlobKeyIO::read(&key, *r, c.version, 2, &e)) << e.description();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->sha1(), kSHA1);
    EXPECT_EQ(key->stretchEncryptionKey(), c.stretch);
    EXPECT_EQ(key->storageType(), c.storage);
    EXPECT_EQ(key->compressionType(), 2);  // from the caller, never the record
    EXPECT_FALSE(key->archiveId());
    EXPECT_EQ(r->remainingLength(), c.left);
  }
}

TEST(BlobKeyIO, VaultAndAbsentRecords) {
  auto r = reader(fixture("blobkey_v22_glacier.bin"));
  std::optional<BlobKey> key;
  ASSERT_TRUE(BlobKeyIO::read(&key, *r, 22, 0, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->sha1(), std::string(40, 'b'));
  EXPECT_EQ(key->storageType(), kStorageTypeGlacier);
  EXPECT_EQ(key->archiveId(), std::optional<std::string>("archive-id-1"));
  EXPECT_EQ(key->archiveSize(), 123456u);
  ASSERT_TRUE(key->archiveUploadedDate());
  EXPECT_EQ(key->archiveUploadedDate()->timeIntervalSince1970(), 1600000000.5);

  auto absent = reader(fixture("blobkey_v22_absent.bin"));
  key = BlobKey(*key);
  Error e;
  ASSERT_TRUE(BlobKeyIO::read(&key, *absent, 22, 0, &e));
  EXPECT_FALSE(key);
  EXPECT_EQ(absent->remainingLength(), 0u);
}

TEST(BlobKeyIO, WriterProducesTheGoldenBytes) {
  auto full = *BlobKey::createWithSHA1(kSHA1, kStorageTypeS3Glacier, true, 2, nullptr);
  auto vault = *BlobKey::createWithStorageType(kStorageTypeGlacier, std::string("archive-id-1"), 123456,
                                               Date(1600000000.5), std::string(40, 'b'), false, 0, nullptr);
  struct Case {
    std::optional<BlobKey> key;
    const char* file;
  };
  std::vector<Case> cases = {{full, "blobkey_v22.bin"}, {vault, "blobkey_v22_glacier.bin"},
                             {std::nullopt, "blobkey_v22_absent.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Data appended;
    BlobKeyIO::write(c.key, appended);
    EXPECT_EQ(appended, fixture(c.file));
    Data streamed;
    BufferedOutputStream bos(&streamed);
    ASSERT_TRUE(BlobKeyIO::write(c.key, bos, nullptr));
    ASSERT_TRUE(bos.flush(nullptr));
    EXPECT_EQ(streamed, appended);
  }
}

TEST(BlobKeyIO, TruncationAtEachFieldFails) {
  Data full = fixture("blobkey_v22_glacier.bin");
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = reader(prefix(full, n));
    std::optional<BlobKey> key;
    Error e;
    EXPECT_FALSE(BlobKeyIO::read(&key, *r, 22, 0, &e));
    EXPECT_FALSE(key);
    EXPECT_EQ(e.domain(), "BufferedInputStreamErrorDomain");
  }
}

TEST(BlobKeyIO, BadSHA1TextFailsTheRecord) {
  Data d;
  StringIO::write(std::string(38, 'a'), d);
  auto r = reader(d);
  std::optional<BlobKey> key;
  Error e;
  EXPECT_FALSE(BlobKeyIO::read(&key, *r, 13, 0, &e));
  EXPECT_EQ(e.domain(), "BlobKeyErrorDomain");
}

}  // namespace

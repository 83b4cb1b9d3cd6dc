// The encryption and e-mail passwords of AppKeychain, over the in-memory
// keychain and over a real keychain file in a temporary home folder.
#include "keelson/keychain/AppKeychain.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/keychain/FileKeychain.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/keychain/support/TempHome.h"

namespace {

// Puts a fresh in-memory keychain behind the shared AppKeychain for each test. The AppKeychain
// itself is one object for the whole process, so state set in it outlives the test.
class WithMemoryKeychain : public ::testing::Test {
 protected:
  void SetUp() override { KeychainFactory::setKeychainForTesting(keychain_); }
  // Takes the test keychain out again, so that later tests, such as the one on the keychain file,
  // get the normal one.
  void TearDown() override { KeychainFactory::setKeychainForTesting(nullptr); }

  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  AppKeychain& app_ = AppKeychain::sharedAppKeychain();
};

TEST(AppKeychainLabel, Text) {
  EXPECT_EQ(AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", "C-UUID"),
            "Kiv Encryption:backups:C-UUID");
  // Compares addresses: both calls must return the same object, or a password set in memory
  // through one would be missing in the other.
  EXPECT_EQ(&AppKeychain::sharedAppKeychain(), &AppKeychain::sharedAppKeychain());
}

TEST_F(WithMemoryKeychain, ReadsTheEncryptionPasswordFromTheKeychain) {
  // The item is stored under the literal label, not through AppKeychain, so the test fixes the
  // format that existing items are found by. The account is the computer UUID.
  keychain_->createOrUpdateItemWithLabel("Kiv Encryption:bucket-a:UUID-A", "UUID-A", "hunter2", nullptr);
  Error error;
  EXPECT_EQ(app_.encryptionPasswordForS3BucketName("bucket-a", "UUID-A", &error), "hunter2");
}

TEST_F(WithMemoryKeychain, MissingPassword) {
  Error error;
  // The keychain's own not-found error is replaced by one in AppKeychain's domain, which names the
  // bucket and the UUID.
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("bucket-b", "UUID-B", &error));
  EXPECT_EQ(error.domain(), "AppKeychainErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(),
            "Encryption password not found in keychain for computer UUID UUID-B, path 'bucket-b'");

  // Empty arguments share the code -2 with a missing password, so only the description tells the
  // cases apart.
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("", "UUID-B", &error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "No S3 bucket name given");
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("bucket-b", "", &error));
  EXPECT_EQ(error.description(), "No computerUUID given");
}

TEST_F(WithMemoryKeychain, InMemoryPasswordComesFirst) {
  // Nothing here removes this password from the shared object again, so the pair bucket-c and
  // UUID-C must stay reserved for this test.
  app_.setEncryptionKeyInMemory("from memory", "bucket-c", "UUID-C");
  // Even a keychain that fails every call is not asked.
  keychain_->setFailure(Error("KeychainErrorDomain", -25308, "User interaction is not allowed."));
  Error error;
  EXPECT_EQ(app_.encryptionPasswordForS3BucketName("bucket-c", "UUID-C", &error), "from memory");
}

TEST_F(WithMemoryKeychain, OtherKeychainErrorsPassUnchanged) {
  Error denied("KeychainErrorDomain", -25293, "The user name or passphrase you entered is not correct.");
  keychain_->setFailure(denied);
  Error error;
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("bucket-d", "UUID-D", &error));
  // The whole error must come back as it was. Only not-found is translated, so a caller can tell a
  // denied keychain from a missing password.
  EXPECT_EQ(error, denied);
}

TEST_F(WithMemoryKeychain, PasswordThatIsNotUTF8) {
  // 0xff and 0xfe never occur in UTF-8. The item is found, yet its bytes cannot become text, which
  // gives -1 and not the -2 of a missing password.
  keychain_->createOrUpdateItemWithLabel("Kiv Encryption:bucket-e:UUID-E", "UUID-E",
                                         Data{0x66, 0xff, 0xfe}, nullptr);
  Error error;
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("bucket-e", "UUID-E", &error));
  EXPECT_EQ(error.domain(), "AppKeychainErrorDomain");
  EXPECT_EQ(error.code(), -1);
}

TEST_F(WithMemoryKeychain, StoringAndDeletingTheEncryptionPassword) {
  Error error;
  ASSERT_TRUE(app_.setEncryptionKeyInKeychain("first", "bucket-f", "UUID-F", std::nullopt, &error));
  // Stores under the same label and account as before, this time with a list of applications, so
  // it must update the item.
  ASSERT_TRUE(app_.setEncryptionKeyInKeychain("second", "bucket-f", "UUID-F",
                                              std::vector<std::string>{"/Applications/Kiv.app"}, &error));
  EXPECT_EQ(app_.encryptionPasswordForS3BucketName("bucket-f", "UUID-F", &error), "second");
  // One account name shows that the second call replaced the secret; a second item would have
  // listed the account twice.
  EXPECT_EQ(keychain_->existingAccountNamesWithLabel("Kiv Encryption:bucket-f:UUID-F", &error),
            std::vector<std::string>{"UUID-F"});
  EXPECT_TRUE(app_.deleteEncryptionKeyInKeychain("bucket-f", "UUID-F", &error));
  EXPECT_FALSE(app_.encryptionPasswordForS3BucketName("bucket-f", "UUID-F", &error));
  EXPECT_EQ(error.code(), -2);
  // Deleting what is not there succeeds.
  EXPECT_TRUE(app_.deleteEncryptionKeyInKeychain("bucket-f", "UUID-F", &error));
}

TEST_F(WithMemoryKeychain, EmailPassword) {
  Error error;
  EXPECT_FALSE(app_.emailPassword(&error));
  EXPECT_EQ(error.domain(), "AppKeychainErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "Email password not found");
  ASSERT_TRUE(app_.setEmailPassword("mail pw", std::nullopt, &error));
  // Looks past AppKeychain to fix the label and account under which the e-mail password is kept.
  EXPECT_TRUE(keychain_->existingItemWithLabel("Kiv Email", "Kiv", &error));
  EXPECT_EQ(app_.emailPassword(&error), "mail pw");
  // Storing an empty password succeeds but leaves none to read: the next lookup fails as if
  // nothing had been set.
  ASSERT_TRUE(app_.setEmailPassword("", std::nullopt, &error));
  EXPECT_FALSE(app_.emailPassword(&error));
}

TEST(MemoryKeychain, BehavesLikeTheKeychain) {
  MemoryKeychain keychain;
  Error error;
  ASSERT_TRUE(keychain.createOrUpdateItemWithLabel("L", "a1", "one", &error));
  ASSERT_TRUE(keychain.createOrUpdateItemWithLabel("L", "a2", "two", &error));
  // Updating replaces the secret and keeps the item's place.
  ASSERT_TRUE(keychain.createOrUpdateItemWithLabel("L", "a1", "uno", &error));
  EXPECT_EQ(stringFromData(keychain.existingItemWithLabel("L", "a1", &error)->passwordData()), "uno");
  // a1 was updated after a2 was added and still comes first. An unknown label below gives an empty
  // list and not an error.
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("L", &error), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("M", &error), std::vector<std::string>{});
  EXPECT_TRUE(keychain.destroyItemForLabel("L", "a1", &error));
  // The second removal finds nothing and still succeeds, so callers may remove without looking
  // first.
  EXPECT_TRUE(keychain.destroyItemForLabel("L", "a1", &error));
  EXPECT_FALSE(keychain.existingItemWithLabel("L", "a1", &error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "No keychain item found with label L account a1");
}

// The road of the real programs: the file keychain in the user's home.
TEST(AppKeychainFile, ReadsTheUsersKeychainFile) {
  // Must come before the first lookup, since the file keychain's default path is taken from the
  // user's home folder.
  TempHome home;
  home.writeKeychain(
      R"({"items":[{"label":"Kiv Encryption:my-bucket:0F1E-UUID","account":"0F1E-UUID","secret":"Encrypt-Me-5519"}]})");
  LogCapture log;
  AppKeychain& app = AppKeychain::sharedAppKeychain();
  Error error;
  EXPECT_EQ(app.encryptionPasswordForS3BucketName("my-bucket", "0F1E-UUID", &error), "Encrypt-Me-5519");
  // The file exists and is readable but holds no item for this bucket, so this is a plain miss
  // with AppKeychain's own text.
  EXPECT_FALSE(app.encryptionPasswordForS3BucketName("other-bucket", "0F1E-UUID", &error));
  EXPECT_EQ(error.description(),
            "Encryption password not found in keychain for computer UUID 0F1E-UUID, path 'other-bucket'");
  // The file keychain is read only: storing fails clearly.
  EXPECT_FALSE(app.setEncryptionKeyInKeychain("new", "my-bucket", "0F1E-UUID", std::nullopt, &error));
  EXPECT_EQ(error.code(), FileKeychain::kStatusReadOnly);
  EXPECT_EQ(log.all().find("Encrypt-Me-5519"), std::string::npos);
  // This searches the whole captured log for three common letters, so a log message on this path
  // that merely contains the word would also fail the test.
  EXPECT_EQ(log.all().find("new"), std::string::npos);
}

}  // namespace

// The file keychain: lookups in the user's keychain file, the rules a file
// must meet before it is trusted, and its refusal to change the file.
#include "keelson/keychain/FileKeychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>
#include <unistd.h>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/support/TempHome.h"

namespace {

// Unusual texts, so that finding one in a log or an error can only mean that the secret itself got
// there.
constexpr const char* kSecret = "s3cr3t-Zebra-8841";
constexpr const char* kOtherSecret = "other-Quokka-1177";

// Builds a valid keychain with two labels that share an account and one label with several
// accounts, so a lookup that compares just one of the two fields returns a wrong item. The last
// item has an empty account.
std::string keychainText() {
  return std::string(R"({"items":[)") +
         R"({"label":"Kiv Target","account":"UUID-1","secret":")" + kSecret + R"("},)" +
         R"({"label":"Kiv Passphrase","account":"UUID-1","secret":"pass phrase \u00e9"},)" +
         R"({"label":"Kiv Target","account":"UUID-2","secret":")" + kOtherSecret + R"("},)" +
         R"({"label":"Kiv Target","account":"","secret":"no account"})" + "]}";
}

// Gives each test a temporary home folder. It starts without a keychain file; tests that need one
// write it themselves.
class FileKeychainTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(FileKeychainTest, DefaultPathIsInTheUsersConfigFolder) {
  EXPECT_EQ(FileKeychain::defaultPath(), home_.keychainPath());
  EXPECT_EQ(FileKeychain().path(), home_.keychainPath());
}

TEST_F(FileKeychainTest, LooksUpItemsByLabelAndAccount) {
  home_.writeKeychain(keychainText());
  // Goes through the factory, which also shows that the file keychain is what programs get when no
  // test keychain is set.
  std::shared_ptr<Keychain> keychain = KeychainFactory::keychain();
  EXPECT_EQ(keychain->errorDomain(), "KeychainErrorDomain");
  Error error;
  // The label also matches the UUID-1 item that comes earlier in the file, so taking the first
  // match by label would return the wrong secret.
  std::optional<KeychainItem> item = keychain->existingItemWithLabel("Kiv Target", "UUID-2", &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(item->label(), "Kiv Target");
  EXPECT_EQ(item->account(), "UUID-2");
  EXPECT_EQ(stringFromData(item->passwordData()), kOtherSecret);

  item = keychain->existingItemWithLabel("Kiv Passphrase", "UUID-1", &error);
  ASSERT_TRUE(item);
  EXPECT_EQ(stringFromData(item->passwordData()), "pass phrase \xc3\xa9");

  // Both the label and the account exist in the file, but not together in one item.
  EXPECT_FALSE(keychain->existingItemWithLabel("Kiv Passphrase", "UUID-2", &error));
  EXPECT_EQ(error.domain(), "KeychainErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "No keychain item found with label Kiv Passphrase account UUID-2");
}

TEST_F(FileKeychainTest, ListsAccountsOfALabel) {
  home_.writeKeychain(keychainText());
  FileKeychain keychain;
  Error error;
  // Three items carry this label. The one with an empty account is left out, and the others keep
  // the order of the file.
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("Kiv Target", &error),
            (std::vector<std::string>{"UUID-1", "UUID-2"}));
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("Unknown", &error), std::vector<std::string>{});
}

TEST_F(FileKeychainTest, MissingFileIsAnEmptyKeychain) {
  FileKeychain keychain;
  Error error;
  // No file was written, so this is a plain miss with code -2 and not the invalid-keychain status
  // that a refused file gives.
  EXPECT_FALSE(keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(keychain.existingAccountNamesWithLabel("Kiv Target", &error), std::vector<std::string>{});
  // Nothing to remove counts as success, and it does not touch the read-only rule.
  EXPECT_TRUE(keychain.destroyItemForLabel("Kiv Target", "UUID-1", &error));
}

// Every way a file can fail the trust rules; each must fail the lookup with
// a text that says why.
TEST_F(FileKeychainTest, RefusesFilesThatOthersCouldReadOrReplace) {
  // Each case makes one kind of bad file and gives the words that must explain the refusal. The
  // contents are valid where there are any, so the file's mode, type or size must be the cause.
  // The fifo also guards against a hang, as a plain open for reading would wait for a writer.
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> make;
    const char* because;
  } cases[] = {
      {"group-readable", [](const TempHome& h) { h.writeKeychain(keychainText(), 0640); },
       "has mode 0640"},
      {"other-readable", [](const TempHome& h) { h.writeKeychain(keychainText(), 0604); },
       "has mode 0604"},
      {"group-writable", [](const TempHome& h) { h.writeKeychain(keychainText(), 0620); },
       "has mode 0620"},
      {"symbolic link",
       [](const TempHome& h) {
         // The file behind the link is a good keychain with mode 0600, so the link alone must
         // cause the refusal.
         std::string real = h.configPath() + "/real.json";
         TempHome::writeFile(real, keychainText(), 0600);
         symlink(real.c_str(), h.keychainPath().c_str());
       },
       "is a symbolic link"},
      {"folder", [](const TempHome& h) { mkdir(h.keychainPath().c_str(), 0700); },
       "is not a regular file"},
      {"fifo", [](const TempHome& h) { mkfifo(h.keychainPath().c_str(), 0600); },
       "is not a regular file"},
      {"too large",
       [](const TempHome& h) {
         // Blanks after the closing brace are still valid JSON. The length is the text plus
         // kMaxFileSize, so it is over the limit whatever the text's own size is.
         h.writeKeychain(keychainText() + std::string(FileKeychain::kMaxFileSize, ' '));
       },
       "bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case, since symlink, mkdir and mkfifo all fail when something already
    // exists at the path.
    TempHome home;
    c.make(home);
    LogCapture log;
    FileKeychain keychain;
    Error error;
    EXPECT_FALSE(keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error));
    EXPECT_EQ(error.domain(), "KeychainErrorDomain");
    EXPECT_EQ(error.code(), FileKeychain::kStatusInvalidKeychain);
    // Tests the start of the text: the lookup's label and account come first, then the path, so
    // that a user can find the file. The reason is searched separately below because its place in
    // the text is not fixed here.
    EXPECT_EQ(error.description().rfind(
                  "Error reading keychain item with label=Kiv Target account=UUID-1: keychain file " +
                      home.keychainPath(),
                  0),
              0u)
        << error.description();
    EXPECT_NE(error.description().find(c.because), std::string::npos) << error.description();
    // No value at all, unlike the empty list for a missing file. A caller must not mistake an
    // unreadable keychain for one without accounts.
    EXPECT_FALSE(keychain.existingAccountNamesWithLabel("Kiv Target", &error));
    EXPECT_EQ(error.description().rfind("failed to query for keychain items: ", 0), 0u);
    // Removing an item that may or may not be there cannot succeed either.
    EXPECT_FALSE(keychain.destroyItemForLabel("Kiv Target", "UUID-1", &error));
    EXPECT_EQ(log.all().find(kSecret), std::string::npos);
  }
}

TEST_F(FileKeychainTest, RefusesAFileOwnedByAnotherUser) {
  // Only root can give a file to another user, and the expected text below names uid 0 as the
  // running user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  home_.writeKeychain(keychainText());
  // Mode and contents stay good, so the owner is the one thing wrong. Being root, the process
  // could read the file, so the refusal must come from the check and not from the system.
  ASSERT_EQ(chown(home_.keychainPath().c_str(), 65534, 65534), 0);
  // Root reading a file of another user: refused.
  LogCapture log;
  FileKeychain keychain;
  Error error;
  EXPECT_FALSE(keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error));
  EXPECT_EQ(error.code(), FileKeychain::kStatusInvalidKeychain);
  EXPECT_NE(error.description().find("is owned by uid 65534; it must be owned by uid 0 or root"),
            std::string::npos)
      << error.description();
}

// Every damaged text must give the same status and wording, whether the JSON itself is broken or
// just its structure. The secret may appear in neither the error nor the log.
TEST_F(FileKeychainTest, DamagedFilesAreRefusedWithoutQuotingThem) {
  const std::string secret = kSecret;
  // In order: stray text after the secret, a file cut off inside it, a number as secret, an object
  // in place of the item list, an array at the top level, a bare string as item, and an empty
  // file. The first two could tempt a parser to quote the text around the error.
  const std::string cases[] = {
      R"({"items":[{"label":"Kiv Target","account":"UUID-1","secret":")" + secret + R"(" x}]})",
      R"({"items":[{"label":"Kiv Target","account":"UUID-1","secret":")" + secret,
      R"({"items":[{"label":"Kiv Target","account":"UUID-1","secret":7}]})",
      R"({"items":{"label":"Kiv Target","account":"UUID-1","secret":")" + secret + R"("}})",
      R"(["Kiv Target","UUID-1",")" + secret + R"("])",
      R"({"items":[")" + secret + R"("]})",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Each round overwrites the file in the same home, which works because all of them are regular
    // files.
    home_.writeKeychain(text);
    LogCapture log;
    FileKeychain keychain;
    Error error;
    EXPECT_FALSE(keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error));
    EXPECT_EQ(error.code(), FileKeychain::kStatusInvalidKeychain);
    EXPECT_NE(error.description().find("is not a valid keychain file"), std::string::npos)
        << error.description();
    // Checks the full description, so that a secret inside a nested cause would be found too.
    EXPECT_EQ(error.fullDescription().find(secret), std::string::npos) << error.fullDescription();
    EXPECT_EQ(log.all().find(secret), std::string::npos) << log.all();
  }
}

TEST_F(FileKeychainTest, CannotCreateOrRemoveItems) {
  home_.writeKeychain(keychainText());
  LogCapture log;
  FileKeychain keychain;
  Error error;
  // UUID-3 is not in the file, so the log speaks of a failed add. The same call for UUID-1 below
  // is logged as a failed update, which shows that the file is consulted before the refusal.
  EXPECT_FALSE(keychain.createOrUpdateItemWithLabel("Kiv Target", "UUID-3", "new secret", &error));
  EXPECT_EQ(error.domain(), "KeychainErrorDomain");
  EXPECT_EQ(error.code(), FileKeychain::kStatusReadOnly);
  EXPECT_EQ(error.description().rfind("This keychain cannot be modified.", 0), 0u);
  // The message names the file, so that the user knows what to edit by hand.
  EXPECT_NE(error.description().find(home_.keychainPath()), std::string::npos);
  EXPECT_EQ(log.count("failed to add keychain item: label=Kiv Target account=UUID-3 error=-25292"), 1u);

  EXPECT_FALSE(keychain.createOrUpdateItemWithLabel("Kiv Target", "UUID-1", dataFromString("x"),
                                                    std::vector<std::string>{"/Applications/Kiv.app"},
                                                    &error));
  EXPECT_EQ(error.code(), FileKeychain::kStatusReadOnly);
  EXPECT_EQ(log.count("failed to update keychain item: label=Kiv Target account=UUID-1"), 1u);

  // Removing a missing item succeeds; an existing one cannot be removed.
  EXPECT_TRUE(keychain.destroyItemForLabel("Kiv Target", "UUID-9", &error));
  EXPECT_FALSE(keychain.destroyItemForLabel("Kiv Target", "UUID-1", &error));
  EXPECT_EQ(error.code(), FileKeychain::kStatusReadOnly);
  // The attempt is logged even though it is then refused.
  EXPECT_EQ(log.count("destroying keychain item: label=Kiv Target account=UUID-1"), 1u);

  // The file is unchanged.
  EXPECT_EQ(stringFromData(keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error)->passwordData()),
            kSecret);
}

// Empty labels and accounts are turned down with code -1. The home has no keychain file here, and
// removing from a missing file succeeds, so the failing removals prove that the arguments are
// checked first.
TEST_F(FileKeychainTest, ArgumentChecks) {
  FileKeychain keychain;
  struct Case {
    // Wraps calls with different return types as one kind of function: has_value turns the
    // optional item of a create into the bool that a removal returns.
    std::function<bool(Error*)> call;
    const char* text;
  } cases[] = {
      {[&](Error* e) { return keychain.createOrUpdateItemWithLabel("", "a", "pw", e).has_value(); },
       "label for keychain item may not be nil"},
      {[&](Error* e) { return keychain.createOrUpdateItemWithLabel("l", "", "pw", e).has_value(); },
       "account for keychain item may not be nil"},
      {[&](Error* e) { return keychain.destroyItemForLabel("", "a", e); }, "label may not be empty"},
      {[&](Error* e) { return keychain.destroyItemForLabel("l", "", e); }, "account may not be empty"},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), c.text);
  }
}

// Runs a hit, a miss, a listing, a refused update, a refused add and a refused removal under one
// capture, then searches the whole log for both secrets.
TEST_F(FileKeychainTest, SecretsNeverReachTheLog) {
  home_.writeKeychain(keychainText());
  LogCapture log;
  FileKeychain keychain;
  Error error;
  keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error);
  keychain.existingItemWithLabel("Kiv Target", "UUID-7", &error);
  keychain.existingAccountNamesWithLabel("Kiv Target", &error);
  // Here the secret is an argument and not file contents, so the messages about failed changes are
  // put to the test as well.
  keychain.createOrUpdateItemWithLabel("Kiv Target", "UUID-1", kSecret, &error);
  keychain.createOrUpdateItemWithLabel("Kiv Target", "UUID-5", kOtherSecret, &error);
  keychain.destroyItemForLabel("Kiv Target", "UUID-1", &error);
  // Mode 0644 makes the file unacceptable, which adds the messages of the refusal path to the
  // capture.
  home_.writeKeychain(keychainText(), 0644);
  keychain.existingItemWithLabel("Kiv Target", "UUID-1", &error);
  // Without this, a log that captured nothing would pass the two searches below.
  EXPECT_GT(log.lines().size(), 3u);
  EXPECT_EQ(log.all().find(kSecret), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find(kOtherSecret), std::string::npos) << log.all();
}

// Needs no home folder, as the texts come from a static function that is given just the number.
TEST(FileKeychainStatus, Texts) {
  EXPECT_EQ(FileKeychain::descriptionForOSStatus(-25300),
            "The specified item could not be found in the keychain.");
  EXPECT_EQ(FileKeychain::descriptionForOSStatus(0), "No error.");
  EXPECT_EQ(FileKeychain::descriptionForOSStatus(-25291),
            "No keychain is available. You may need to restart your computer.");
  EXPECT_EQ(FileKeychain::descriptionForOSStatus(-25320), "In dark wake, no UI possible");
  // A status without a text of its own falls back to its number, so an unknown code can still be
  // told from others.
  EXPECT_EQ(FileKeychain::descriptionForOSStatus(-12345), "error -12345");
}

}  // namespace

// The scrambled OAuth client secrets, read from their root-owned settings
// file.
#include "keelson/keychain/EncodedSecrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/keychain/support/TempHome.h"

namespace {

// Even-length lowercase hexadecimal text, as the reader demands. The damaged-file cases append to
// this value to break one rule at a time.
constexpr const char* kGoogle = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978";
constexpr const char* kGraph = "00112233445566778899aabbccddeeff00112233445566";

// Points EncodedSecrets at a settings file in a folder of its own, so the tests neither read nor
// change the one of the machine.
class EncodedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // literal.
    char tmpl[] = "/tmp/encoded_secrets.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/encoded_secrets.json";
    EncodedSecrets::setPathForTesting(path_);
  }
  void TearDown() override {
    // The path is kept in static state; left set, it would lead later tests to a folder that is
    // gone.
    EncodedSecrets::setPathForTesting(std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& text, mode_t mode = 0644) { TempHome::writeFile(path_, text, mode); }
  std::string settings() const {
    return std::string(R"({"googleClientSecret":")") + kGoogle + R"(","msGraphClientSecret":")" +
           kGraph + R"("})";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(EncodedSecretsTest, ReadsTheConfiguredValues) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings file must be owned by root";
  write(settings());
  EXPECT_EQ(EncodedSecrets::googleClientSecret(), kGoogle);
  EXPECT_EQ(EncodedSecrets::msGraphClientSecret(), kGraph);
  // Values not configured are empty.
  EXPECT_EQ(EncodedSecrets::amazonDriveClientSecret(), "");
  EXPECT_EQ(EncodedSecrets::dropboxClientSecret(), "");
}

TEST_F(EncodedSecretsTest, NoSettingsFileMeansNoSecrets) {
  LogCapture log;
  EXPECT_EQ(EncodedSecrets::googleClientSecret(), "");
  // A missing file is a normal state and stays silent, unlike a file that is present but refused.
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(EncodedSecretsTest, UntrustedFilesAreIgnoredWithoutLoggingTheirValues) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and foreign files";
  // Each case makes one bad file and names a piece of the expected log line. The last two differ
  // in a single rule: "zz" keeps the length even but is not hexadecimal, while "a" is a valid
  // digit that makes the length odd.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* because;
  } cases[] = {
      {"group-writable", [&] { write(settings(), 0664); }, "has mode 0664"},
      {"other-writable", [&] { write(settings(), 0646); }, "has mode 0646"},
      {"owned by another user",
       [&] {
         write(settings());
         // A failing ASSERT leaves just this lambda, so the loop would still go on to the lookup.
         ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
       },
       "is owned by uid 65534, not by root"},
      {"symbolic link",
       [&] {
         TempHome::writeFile(dir_ + "/real.json", settings(), 0644);
         // The cases share one path, and symlink fails where a file already exists, so the file of
         // the case before must go first.
         unlink(path_.c_str());
         ASSERT_EQ(symlink((dir_ + "/real.json").c_str(), path_.c_str()), 0);
       },
       "open("},
      {"not JSON", [&] { write(std::string(R"({"googleClientSecret":")") + kGoogle + "\" oops"); },
       "is not valid JSON"},
      {"not hex", [&] { write(std::string(R"({"googleClientSecret":")") + kGoogle + "zz\"}"); },
       "\"googleClientSecret\" in "},
      {"odd length", [&] { write(std::string(R"({"googleClientSecret":")") + kGoogle + "a\"}"); },
       "is not lowercase hexadecimal text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    LogCapture log;
    EXPECT_EQ(EncodedSecrets::googleClientSecret(), "");
    // Exactly one line must give the reason, so a refusal is neither silent nor repeated within
    // one lookup.
    EXPECT_EQ(log.count(c.because), 1u) << log.all();
    EXPECT_EQ(log.all().find(kGoogle), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find(kGraph), std::string::npos) << log.all();
  }
}

}  // namespace

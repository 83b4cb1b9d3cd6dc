#pragma once
// The program's Google registration for a test: a client identifier (in
// place of the build's, which is empty by default) and a client secret in
// a root-owned settings file, which the token fake then requires. Undone
// when the object goes. With it, a check that no secret reaches the log.
// Header-only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/support/GoogleTokenFake.h"
#include "keelson/keychain/EncodedSecrets.h"
#include "keelson/servicerequest/FormEncoding.h"
#include "keelson/shared/StringExtra.h"

class GoogleTestClient {
 public:
  static constexpr const char* kClientId = "1234-kiv-test.apps.googleusercontent.com";
  static constexpr const char* kClientSecret = "GOCSPX-test+secret/value";

  // False when the settings file cannot be made ours (a run that is not
  // root: the secrets file must be owned by root).
  static bool canConfigureSecret() { return geteuid() == 0; }

  explicit GoogleTestClient(GoogleTokenFake& tokens) {
    char tmpl[] = "/tmp/google_client.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    const std::string path = dir_ + "/encoded_secrets.json";
    std::ofstream(path) << "{\"googleClientSecret\":\"" << kivEncodedString(kClientSecret) << "\"}";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    EncodedSecrets::setPathForTesting(path);
    GoogleConstants::setClientIdForTesting(kivEncodedString(kClientId));
    tokens.requireClient(kClientId, kClientSecret);
  }
  ~GoogleTestClient() {
    GoogleConstants::setClientIdForTesting(std::nullopt);
    EncodedSecrets::setPathForTesting(std::nullopt);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  GoogleTestClient(const GoogleTestClient&) = delete;
  GoogleTestClient& operator=(const GoogleTestClient&) = delete;

 private:
  std::string dir_;
};

// Fails the test for every secret that a logged line holds: as it is, in
// the form encoding of a grant's body, or scrambled.
inline void expectNoSecretInLog(const LogCapture& log, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    const std::string formEncoded = FormEncoding::wwwFormURLEncodedString({{"v", secret}}).substr(2);
    for (const std::string& text : {secret, formEncoded, kivEncodedString(secret)}) {
      for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(text), std::string::npos) << "\"" << text << "\" logged: " << line;
      }
    }
  }
}

/*
 * Supplies the Google OAuth client, with a replaceable client id for tests. The override is
 * decoded like the built-in id, so it must be in encoded form too.
 */
#include "keelson/googledrive/GoogleConstants.h"

#include <mutex>

#include "keelson/keychain/EncodedSecrets.h"
#include "keelson/servicerequest/OAuthRefreshTokenGrant.h"

namespace {

std::mutex& testClientIdLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::optional<std::string>& testClientId() {
  static std::optional<std::string>* value = new std::optional<std::string>;
  return *value;
}

}  // namespace

// Returns a copy, so nothing refers to the shared value once the lock is released.
std::string GoogleConstants::clientId() {
  std::lock_guard<std::mutex> guard(testClientIdLock());
  return testClientId().value_or(KIV_GOOGLE_CLIENT_ID_ENCODED);
}

std::pair<std::string, std::string> GoogleConstants::decodedClient() {
  return OAuthRefreshTokenGrant::decodedClient(clientId(), EncodedSecrets::googleClientSecret(), "Google");
}

// Passing null brings back the built-in id.
void GoogleConstants::setClientIdForTesting(std::optional<std::string> encodedClientId) {
  std::lock_guard<std::mutex> guard(testClientIdLock());
  testClientId() = std::move(encodedClientId);
}

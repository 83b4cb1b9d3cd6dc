/*
 * Returns the installed test keychain while there is one, and otherwise makes a new FileKeychain
 * for each call.
 */
#include "keelson/keychain/KeychainFactory.h"

#include <mutex>

#include "keelson/keychain/FileKeychain.h"

namespace {
std::mutex factoryLock;
std::shared_ptr<Keychain> testingKeychain;  // guarded by factoryLock
}  // namespace

std::shared_ptr<Keychain> KeychainFactory::keychain() {
  {
    std::lock_guard<std::mutex> guard(factoryLock);
    if (testingKeychain) return testingKeychain;
  }
  // Built after the lock is released, since the lock guards only testingKeychain.
  return std::make_shared<FileKeychain>();
}

void KeychainFactory::setKeychainForTesting(std::shared_ptr<Keychain> keychain) {
  std::lock_guard<std::mutex> guard(factoryLock);
  testingKeychain = std::move(keychain);
}

#pragma once
// The one place that hands out the keychain. Thread-safe.
#include <memory>

#include "keelson/keychain/Keychain.h"

class KeychainFactory {
 public:
  KeychainFactory() = delete;

  // A new FileKeychain for the user this process acts for, or the keychain
  // installed for testing.
  static std::shared_ptr<Keychain> keychain();

  // Makes keychain() return this keychain (e.g. a MemoryKeychain) until it
  // is called again; null goes back to the file keychain. For tests only.
  static void setKeychainForTesting(std::shared_ptr<Keychain> keychain);
};

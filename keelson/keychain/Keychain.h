#pragma once
// The keychain: generic-password items found by label and account. Get one
// from KeychainFactory::keychain(); the file keychain (FileKeychain) serves
// the programs, an in-memory one (MemoryKeychain) may stand in for tests.
//
// Every failure is an error value. A missing item is code -2 (kErrorNotFound)
// in the implementation's domain. Secrets are never logged: log lines name
// only the label and the account.
#include <optional>
#include <string>
#include <vector>

#include "keelson/keychain/KeychainItem.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Keychain {
 public:
  virtual ~Keychain() = default;
  Keychain() = default;
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // "KeychainErrorDomain".
  virtual std::string errorDomain() const = 0;

  // The account names of all items with the label, in stored order; empty
  // when there is none.
  virtual std::optional<std::vector<std::string>> existingAccountNamesWithLabel(
      const std::string& label, Error* error) = 0;

  // The item, or nothing: -2 "No keychain item found with label %@ account
  // %@" when it does not exist, another code when the keychain cannot be read.
  virtual std::optional<KeychainItem> existingItemWithLabel(const std::string& label,
                                                            const std::string& account,
                                                            Error* error) = 0;

  // Stores the password's UTF-8 bytes (see the form with paths).
  std::optional<KeychainItem> createOrUpdateItemWithLabel(const std::string& label,
                                                          const std::string& account,
                                                          const std::string& password,
                                                          Error* error);
  // The form with paths, with no trusted application paths.
  std::optional<KeychainItem> createOrUpdateItemWithLabel(const std::string& label,
                                                          const std::string& account,
                                                          const Data& passwordData, Error* error);
  // Replaces the secret of an existing item, or adds the item (service =
  // label) with an access list trusting `trustedAppPaths` when they are
  // given. An empty label or account fails with -1 "label for keychain item
  // may not be nil" / "account for keychain item may not be nil".
  virtual std::optional<KeychainItem> createOrUpdateItemWithLabel(
      const std::string& label, const std::string& account, const Data& passwordData,
      const std::optional<std::vector<std::string>>& trustedAppPaths, Error* error) = 0;

  // Removes the item; a missing item counts as removed. An empty label or
  // account fails with -1 "label may not be empty" / "account may not be
  // empty".
  virtual bool destroyItemForLabel(const std::string& label, const std::string& account,
                                   Error* error) = 0;
};

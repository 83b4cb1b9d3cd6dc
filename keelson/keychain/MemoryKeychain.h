#pragma once
// A keychain held in memory, for tests of the keychain's callers: install
// one with KeychainFactory::setKeychainForTesting(). It stores, updates and
// removes items like the platform keychain (trusted application paths are
// accepted and ignored), and can be told to fail every call with a given
// error. Thread-safe.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/keychain/Keychain.h"

class MemoryKeychain : public Keychain {
 public:
  MemoryKeychain() = default;

  // From now on every call fails with this error (nothing: works again).
  void setFailure(std::optional<Error> failure);

  std::string errorDomain() const override;
  std::optional<std::vector<std::string>> existingAccountNamesWithLabel(const std::string& label,
                                                                        Error* error) override;
  std::optional<KeychainItem> existingItemWithLabel(const std::string& label,
                                                    const std::string& account,
                                                    Error* error) override;
  using Keychain::createOrUpdateItemWithLabel;
  std::optional<KeychainItem> createOrUpdateItemWithLabel(
      const std::string& label, const std::string& account, const Data& passwordData,
      const std::optional<std::vector<std::string>>& trustedAppPaths, Error* error) override;
  bool destroyItemForLabel(const std::string& label, const std::string& account,
                           Error* error) override;

 private:
  bool failed(Error* error) const;

  mutable std::mutex lock_;  // guards items_ and failure_
  std::vector<KeychainItem> items_;  // in the order they were added
  std::optional<Error> failure_;
};

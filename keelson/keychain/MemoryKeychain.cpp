/*
 * Keeps items in a vector searched from front to back, with label and account together as the key.
 * Calls that touch the items take lock_, then ask failed() whether an installed error must be
 * returned, and only then read or change the vector. Results are copies, so they stay valid after
 * the lock is released.
 */
#include "keelson/keychain/MemoryKeychain.h"

#include <algorithm>

#include "keelson/shared/ErrorCodes.h"

namespace {
constexpr const char* kErrorDomain = "KeychainErrorDomain";
}

void MemoryKeychain::setFailure(std::optional<Error> failure) {
  std::lock_guard<std::mutex> guard(lock_);
  failure_ = std::move(failure);
}

// Reads failure_ without locking, so the caller must already hold lock_; taking it here would
// deadlock, as std::mutex is not recursive.
bool MemoryKeychain::failed(Error* error) const {
  if (!failure_) return false;
  setError(error, *failure_);
  return true;
}

std::string MemoryKeychain::errorDomain() const { return kErrorDomain; }

std::optional<std::vector<std::string>> MemoryKeychain::existingAccountNamesWithLabel(
    const std::string& label, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (failed(error)) return std::nullopt;
  std::vector<std::string> accounts;
  for (const KeychainItem& item : items_) {
    if (item.label() == label && !item.account().empty()) accounts.push_back(item.account());
  }
  return accounts;
}

std::optional<KeychainItem> MemoryKeychain::existingItemWithLabel(const std::string& label,
                                                                  const std::string& account,
                                                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (failed(error)) return std::nullopt;
  for (const KeychainItem& item : items_) {
    if (item.label() == label && item.account() == account) return item;
  }
  setError(error, Error::make(kErrorDomain, kErrorNotFound,
                              "No keychain item found with label %@ account %@", label, account));
  return std::nullopt;
}

std::optional<KeychainItem> MemoryKeychain::createOrUpdateItemWithLabel(
    const std::string& label, const std::string& account, const Data& passwordData,
    const std::optional<std::vector<std::string>>& /*trustedAppPaths*/, Error* error) {
  // Arguments are checked before the installed failure, so an empty label gives -1 even while
  // setFailure() has another error in place.
  if (label.empty()) {
    setError(error, Error(kErrorDomain, -1, "label for keychain item may not be nil"));
    return std::nullopt;
  }
  if (account.empty()) {
    setError(error, Error(kErrorDomain, -1, "account for keychain item may not be nil"));
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (failed(error)) return std::nullopt;
  KeychainItem stored(label, account, passwordData);
  for (KeychainItem& item : items_) {
    if (item.label() == label && item.account() == account) {
      // Overwrites in place, so an updated item keeps its position: after adding a and b, updating
      // a still lists a first. It also keeps each label and account pair unique.
      item = stored;
      return stored;
    }
  }
  items_.push_back(stored);
  return stored;
}

bool MemoryKeychain::destroyItemForLabel(const std::string& label, const std::string& account,
                                         Error* error) {
  if (label.empty()) {
    setError(error, Error(kErrorDomain, -1, "label may not be empty"));
    return false;
  }
  if (account.empty()) {
    setError(error, Error(kErrorDomain, -1, "account may not be empty"));
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (failed(error)) return false;
  // When nothing matches, remove_if returns end() and the erase does nothing, which is how a
  // missing item counts as removed.
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const KeychainItem& item) {
                                return item.label() == label && item.account() == account;
                              }),
               items_.end());
  return true;
}

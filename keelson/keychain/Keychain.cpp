/*
 * Reduces the two shorter forms to the pure virtual one, so an implementation overrides a single
 * method: text becomes bytes, then goes on without trusted paths.
 */
#include "keelson/keychain/Keychain.h"

std::optional<KeychainItem> Keychain::createOrUpdateItemWithLabel(const std::string& label,
                                                                  const std::string& account,
                                                                  const std::string& password,
                                                                  Error* error) {
  // The Data argument selects the overload below.
  return createOrUpdateItemWithLabel(label, account, dataFromString(password), error);
}

std::optional<KeychainItem> Keychain::createOrUpdateItemWithLabel(const std::string& label,
                                                                  const std::string& account,
                                                                  const Data& passwordData,
                                                                  Error* error) {
  // std::nullopt says that no paths were given, which an empty list would not.
  return createOrUpdateItemWithLabel(label, account, passwordData, std::nullopt, error);
}

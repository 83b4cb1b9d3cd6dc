#pragma once
// What a keychain lookup returns: a generic-password item's label, account
// and value bytes (UTF-8 text for every secret of the system). Immutable.
//
// The value is a secret: never log it or put it in an error text.
#include <string>

#include "keelson/shared/Data.h"

class KeychainItem {
 public:
  KeychainItem(std::string label, std::string account, Data passwordData)
      : label_(std::move(label)), account_(std::move(account)), passwordData_(std::move(passwordData)) {}
  // Stores the password's UTF-8 bytes.
  KeychainItem(std::string label, std::string account, const std::string& password)
      : KeychainItem(std::move(label), std::move(account), dataFromString(password)) {}

  const std::string& label() const { return label_; }
  const std::string& account() const { return account_; }
  const Data& passwordData() const { return passwordData_; }

 private:
  std::string label_;
  std::string account_;
  Data passwordData_;
};

#pragma once
// The keychain of this platform: a JSON file, by default
// "<home>/Library/Kiv/config/keychain.json" of the user this process acts
// for, holding
//   {"items":[{"label":"...","account":"...","secret":"..."}, ...]}
// where each secret is the item's value as text.
//
// The file is only read, anew by every call (the object keeps no state, so a
// new one per use is fine and any thread may use one). It is trusted only
// when it is a regular file (opened without following a symbolic link) owned
// by the effective user or root, with no access for group or others; any
// other file fails every operation with KeychainErrorDomain -25295 and a text
// naming the rule it breaks. A missing file is an empty keychain. Items
// cannot be created, changed or removed through this class: those calls fail
// with -25292 "This keychain cannot be modified." (the user edits the file).
//
// Secrets never reach a log line or an error text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelson/keychain/Keychain.h"

class FileKeychain : public Keychain {
 public:
  // Status codes of this keychain's failures (those of the platform's
  // keychain services for the same conditions).
  static constexpr int64_t kStatusIOError = -36;
  static constexpr int64_t kStatusReadOnly = -25292;
  static constexpr int64_t kStatusInvalidKeychain = -25295;
  // A larger file is refused before anything is read into memory.
  static constexpr uint64_t kMaxFileSize = 1024 * 1024;

  // The keychain file of the user this process acts for.
  FileKeychain();
  // A keychain file at another path.
  explicit FileKeychain(std::string path);

  // UserLibrary's per-user folder followed by "config/keychain.json".
  static std::string defaultPath();
  // The text of a keychain status code; "error %ld" for codes it does not
  // know.
  static std::string descriptionForOSStatus(int64_t status);

  const std::string& path() const { return path_; }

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
  struct Item {
    std::string label;
    std::string account;
    std::string secret;
  };
  // The file's items in stored order (none for a missing file). On failure
  // fills `status` and a `reason` text naming the file and the rule.
  bool readItems(std::vector<Item>& items, int64_t* status, std::string* reason) const;
  // readItems(), with memory that cannot be had reported as such: then
  // `status` is 0 and `error` holds "out of memory while reading the
  // keychain file <path>".
  bool readItemsReportingMemory(std::vector<Item>& items, int64_t* status, std::string* reason,
                                Error* error) const;

  const std::string path_;
};

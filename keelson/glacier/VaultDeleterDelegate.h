#pragma once
// What a vault deletion tells its owner and asks it. Every operation is
// optional: the defaults do nothing and never ask to stop. Called on the
// deleting thread.
#include <cstdint>
#include <string>

class VaultDeleterDelegate {
 public:
  virtual ~VaultDeleterDelegate() = default;
  virtual void vaultDeleterStatusDidChange(const std::string& status) { (void)status; }
  virtual void vaultDeleterDidRetrieveArchiveCount(uint64_t count) { (void)count; }
  // After each archive of the inventory, deleted or not.
  virtual void vaultDeleterDidDeleteArchive() {}
  // True to stop the wait for the inventory.
  virtual bool vaultDeleterAbortRequestedForVaultName(const std::string& vaultName) {
    (void)vaultName;
    return false;
  }
};

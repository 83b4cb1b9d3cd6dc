#pragma once
// One vault as the service describes it (a listing element or the answer
// to a describe call). An immutable value.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "keelson/aws/AWSRegion.h"
#include "keelson/shared/Date.h"

class Vault {
 public:
  // Reads "CreationDate", "LastInventoryDate" (null or ISO 8601 texts; one
  // that does not parse is left absent and its error logged),
  // "NumberOfArchives", "SizeInBytes" (unsigned; absent, null or not a
  // number gives 0), "VaultARN" and "VaultName" (absent or not a text gives
  // ""). Anything that is not an object gives a vault with every member
  // absent.
  Vault(AWSRegion awsRegion, const nlohmann::json& json);
  Vault(AWSRegion awsRegion, std::string vaultName, uint64_t numberOfArchives);

  const AWSRegion& awsRegion() const { return awsRegion_; }
  const std::optional<Date>& creationDate() const { return creationDate_; }
  const std::optional<Date>& lastInventoryDate() const { return lastInventoryDate_; }
  uint64_t numberOfArchives() const { return numberOfArchives_; }
  uint64_t size() const { return size_; }
  const std::string& vaultARN() const { return vaultARN_; }
  const std::string& vaultName() const { return vaultName_; }

  std::string description() const;

 private:
  AWSRegion awsRegion_;
  std::optional<Date> creationDate_;
  std::optional<Date> lastInventoryDate_;
  uint64_t numberOfArchives_ = 0;
  uint64_t size_ = 0;
  std::string vaultARN_;
  std::string vaultName_;
};

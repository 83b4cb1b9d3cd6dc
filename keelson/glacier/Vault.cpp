/*
 * Builds a vault value from a JSON object member by member. Each reader looks up its own name and
 * falls back to an absent date, 0 or an empty text when the type is wrong, so one bad member does
 * not spoil the others.
 */
#include "keelson/glacier/Vault.h"

#include <nlohmann/json.hpp>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/shared/Log.h"

namespace {

std::optional<Date> dateMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  // A null date ends here quietly; only a text that fails to parse is logged.
  if (it == json.end() || !it->is_string()) return std::nullopt;
  Error error;
  std::optional<Date> date = ISO8601Date::sharedISO8601Date().dateFromString(it->get_ref<const std::string&>(), &error);
  if (!date) VTLogError("%@", error);
  return date;
}

// A count or size; a negative one is no count at all and reads as 0, like
// a missing one, rather than wrapping to a huge number.
uint64_t countMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end()) return 0;
  // Must come before the signed test, which is also true for unsigned numbers: a count above the
  // int64_t maximum would otherwise turn negative and read as 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    return value > 0 ? static_cast<uint64_t>(value) : 0;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound stays just under 2^64 (about 1.845e19), beyond which the cast is undefined. NaN
    // fails both comparisons and gives 0, and 3.9 gives 3.
    return d > 0 && d < 1.8e19 ? static_cast<uint64_t>(d) : 0;
  }
  return 0;
}

std::string textMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

Vault::Vault(AWSRegion awsRegion, const nlohmann::json& json) : awsRegion_(std::move(awsRegion)) {
  if (!json.is_object()) return;
  creationDate_ = dateMember(json, "CreationDate");
  lastInventoryDate_ = dateMember(json, "LastInventoryDate");
  numberOfArchives_ = countMember(json, "NumberOfArchives");
  size_ = countMember(json, "SizeInBytes");
  vaultARN_ = textMember(json, "VaultARN");
  vaultName_ = textMember(json, "VaultName");
}

Vault::Vault(AWSRegion awsRegion, std::string vaultName, uint64_t numberOfArchives)
    : awsRegion_(std::move(awsRegion)), numberOfArchives_(numberOfArchives), vaultName_(std::move(vaultName)) {}

std::string Vault::description() const {
  return stringWithFormat("<Vault %@ %@ archives=%lu size=%lu>", awsRegion_.regionName(), vaultName_,
                          numberOfArchives_, size_);
}

/*
 * Follows the service's markers from page to page until a page carries none. vaults() repeats
 * get(), which requests the page at marker_, has parsePage() append its vaults and replace
 * marker_, then drops names seen before. marker_, vaults_ and vaultNames_ carry the state from one
 * page to the next, so pages must be fetched in order on one object.
 */
#include "keelson/glacier/VaultLister.h"

#include <algorithm>

#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/glacier/GlacierService.h"

namespace {

// A null, absent or non-text marker becomes nothing, which is what ends the loop in vaults().
std::optional<std::string> markerOf(const nlohmann::json& page) {
  auto it = page.find("Marker");
  if (it == page.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool VaultLister::parsePage(const Data& body, const AWSRegion& awsRegion, std::optional<std::string>* marker,
                            std::vector<Vault>* vaults, Error* error) {
  std::optional<nlohmann::json> page = GlacierJSON::parse(body, error);
  if (!page) return false;
  if (!page->is_object()) {
    setError(error, Error(GlacierJSON::kErrorDomain, GlacierJSON::kErrorNotJSON, "vault listing is not an object"));
    return false;
  }
  *marker = markerOf(*page);
  auto list = page->find("VaultList");
  // A page without a "VaultList" array counts as an empty page, not as a failure.
  if (list != page->end() && list->is_array()) {
    for (const nlohmann::json& element : *list) vaults->emplace_back(awsRegion, element);
  }
  return true;
}

bool VaultLister::get(Error* error) {
  std::optional<std::string> url = GlacierService::vaultsURLText(awsRegion_, useSSL_, {}, error);
  if (!url) return false;
  if (marker_) *url += "?marker=" + *marker_;
  std::unique_ptr<GlacierRequest> req =
      GlacierRequest::create("GET", *url, awsRegion_, gap_, retryOnTransientError_, nullptr, error);
  if (!req) return false;
  req->setHeader("application/json", "Accept");
  req->setHeader("Glacier.ListVaults", "x-amz-target");
  std::optional<GlacierResponse> response = req->execute(error);
  if (!response) return false;
  const size_t before = vaults_.size();
  if (!parsePage(response->body(), awsRegion_, &marker_, &vaults_, error)) return false;
  // A vault listed again is kept once.
  const size_t entryCount = vaults_.size() - before;
  // The scan starts at this page's first vault, because the names of earlier ones are already in
  // vaultNames_ and they would be dropped. With 3 entries of which 1 is known, entryCount is 3 and
  // 2 stay.
  auto kept = std::remove_if(vaults_.begin() + static_cast<std::ptrdiff_t>(before), vaults_.end(),
                             [&](const Vault& vault) { return !vaultNames_.insert(vault.vaultName()).second; });
  vaults_.erase(kept, vaults_.end());
  if (!marker_) return true;
  if (!continuationCheck_) {
    continuationCheck_.emplace(GlacierService::errorDomain(), "Glacier vault listing of " + awsRegion_.regionName());
  }
  return continuationCheck_->acceptPage(*marker_, entryCount, vaults_.size() - before, error);
}

std::optional<std::vector<Vault>> VaultLister::vaults(Error* error) {
  do {
    if (!get(error)) return std::nullopt;
  } while (marker_);
  return vaults_;
}

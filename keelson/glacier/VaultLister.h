#pragma once
// Lists the vaults of one region, page by page: each page is a GET of
// "<endpoint>/-/vaults" (then "?marker=<marker>"), whose "Marker" (null or
// absent on the last page) says where the next one starts; a vault listed
// again is kept once. Lives for one listing on one thread.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/glacier/Vault.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"

class VaultLister {
 public:
  VaultLister(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL,
              bool retryOnTransientError)
      : gap_(std::move(gap)),
        awsRegion_(std::move(awsRegion)),
        useSSL_(useSSL),
        retryOnTransientError_(retryOnTransientError) {}

  // Every vault of every page; a failed page fails the listing.
  std::optional<std::vector<Vault>> vaults(Error* error);
  // One page.
  bool get(Error* error);

  // Reads one page's body: the new marker and the page's vaults, appended.
  // A body that is not a JSON object fails with the JSON layer's error.
  static bool parsePage(const Data& body, const AWSRegion& awsRegion, std::optional<std::string>* marker,
                        std::vector<Vault>* vaults, Error* error);

 private:
  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  AWSRegion awsRegion_;
  bool useSSL_;
  bool retryOnTransientError_;
  std::optional<std::string> marker_;
  std::optional<ListingContinuationCheck> continuationCheck_;
  std::vector<Vault> vaults_;
  std::unordered_set<std::string> vaultNames_;  // of vaults_
};

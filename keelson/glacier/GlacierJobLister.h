#pragma once
// Lists the jobs of one vault, page by page: "<endpoint>/-/vaults/<vault>/
// jobs" (then "?marker=<marker>"), until a page's "Marker" is null or
// absent; a job listed again is kept once. Lives for one listing on one
// thread.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/glacier/GlacierJob.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"

class GlacierJobLister {
 public:
  GlacierJobLister(std::shared_ptr<const GlacierAuthorizationProvider> gap, std::string vaultName,
                   AWSRegion awsRegion, bool useSSL, bool retryOnTransientError)
      : gap_(std::move(gap)),
        vaultName_(std::move(vaultName)),
        awsRegion_(std::move(awsRegion)),
        useSSL_(useSSL),
        retryOnTransientError_(retryOnTransientError) {}

  std::optional<std::vector<GlacierJob>> jobs(Error* error);
  bool get(Error* error);

  // Reads one page's body: the new marker and the page's jobs, appended.
  static bool parsePage(const Data& body, const AWSRegion& awsRegion, const std::string& vaultName,
                        std::optional<std::string>* marker, std::vector<GlacierJob>* jobs, Error* error);

 private:
  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  std::string vaultName_;
  AWSRegion awsRegion_;
  bool useSSL_;
  bool retryOnTransientError_;
  std::optional<std::string> marker_;
  std::optional<ListingContinuationCheck> continuationCheck_;
  std::vector<GlacierJob> jobs_;
  std::unordered_set<std::string> jobIds_;  // of jobs_
};

#pragma once
// The client of the vault service of one region: lists, describes, creates
// and deletes vaults, uploads and deletes archives, starts archive-
// retrieval and inventory jobs that report to a notification topic, lists a
// vault's jobs and downloads a job's output. Every URL is the region's
// vault endpoint (AWSRegion::glacierEndpointWithSSL: "AWS_HOST" + "/aws/
// glacier" when that is set) followed by "/-/vaults/..."; "-" stands for
// the signing account. Vault names, archive ids and job ids are put into
// the path as single path segments: every character but letters, digits,
// "-", ".", "_" and "~" is percent-escaped, so that no id read from an
// answer (an inventory, a header) can move a request to another path.
//
// Errors: the request's ("GlacierRequestErrorDomain", GlacierRequest.h),
// the JSON layer's for bodies that do not parse, and
// "GlacierServiceErrorDomain" -1 for a missing job id, -21 for a vault that
// is not empty yet. Immutable: any thread, any number at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/glacier/GlacierJob.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/glacier/Vault.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate;

class GlacierService {
 public:
  static constexpr const char* kErrorDomain = "GlacierServiceErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  static constexpr int64_t kErrorVaultNotEmpty = -21;
  static constexpr double kJobOutputRetryPauseSeconds = 5.0;

  GlacierService(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL,
                 bool retryOnTransientError)
      : gap_(std::move(gap)),
        awsRegion_(std::move(awsRegion)),
        useSSL_(useSSL),
        retryOnTransientError_(retryOnTransientError) {}

  const AWSRegion& awsRegion() const { return awsRegion_; }

  std::optional<std::vector<Vault>> vaults(Error* error) const;
  std::optional<Vault> vaultWithName(const std::string& vaultName, Error* error) const;
  bool createVaultWithName(const std::string& vaultName, Error* error) const;
  // A vault that still holds archives fails with -21 "Failed to delete the
  // Glacier vault. Please wait 24 hours and try deleting the vault again."
  bool deleteVaultWithName(const std::string& vaultName, Error* error) const;
  // The new archive's id ("x-amz-archive-id").
  std::optional<std::string> uploadArchive(const Data& data, const std::string& vaultName,
                                           DataTransferDelegate* delegate, Error* error) const;
  std::optional<std::string> uploadArchive(const Data& data, const std::string& vaultName, Error* error) const {
    return uploadArchive(data, vaultName, nullptr, error);
  }
  bool deleteArchive(const std::string& archiveId, const std::string& vaultName, Error* error) const;
  // Tier 0 "Bulk", 2 "Expedited", any other "Standard". No topic leaves the
  // "SNSTopic" member out. The new job's id ("x-amz-job-id").
  std::optional<std::string> initiateRetrievalJobForVaultName(const std::string& vaultName,
                                                              const std::string& archiveId, int32_t tier,
                                                              const std::optional<std::string>& snsTopicArn,
                                                              Error* error) const;
  std::optional<std::string> initiateInventoryJobForVaultName(const std::string& vaultName,
                                                              const std::optional<std::string>& snsTopicArn,
                                                              Error* error) const;
  std::optional<std::vector<GlacierJob>> jobsForVaultName(const std::string& vaultName, Error* error) const;
  // Up to `retries` whole attempts (at least one), 5 seconds apart.
  std::optional<Data> dataForVaultName(const std::string& vaultName, const std::string& jobId, int retries,
                                       Error* error) const;

  // The job bodies, as sent.
  static nlohmann::json retrievalJobJSON(const std::string& archiveId, int32_t tier,
                                         const std::optional<std::string>& snsTopicArn);
  static nlohmann::json inventoryJobJSON(const std::string& vaultName, const std::optional<std::string>& snsTopicArn);

  // "<endpoint>/-/vaults" followed by each segment, escaped, after a "/";
  // none with an error when the region has no vault endpoint.
  static std::optional<std::string> vaultsURLText(const AWSRegion& awsRegion, bool useSSL,
                                                  const std::vector<std::string>& segments, Error* error);

 private:
  std::unique_ptr<GlacierRequest> request(const std::string& method, const std::vector<std::string>& segments,
                                          DataTransferDelegate* delegate, Error* error) const;
  std::optional<std::string> initiateJob(const std::string& vaultName, const nlohmann::json& body,
                                         Error* error) const;

  const std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  const AWSRegion awsRegion_;
  const bool useSSL_;
  const bool retryOnTransientError_;
};

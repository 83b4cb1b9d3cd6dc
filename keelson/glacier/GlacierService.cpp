/*
 * Turns vault, archive and job operations into calls to the vault service. request() builds the
 * URL with vaultsURLText() and makes a GlacierRequest with the service's region, credentials and
 * retry setting; the operation adds its headers and body, runs execute() and takes its result from
 * a JSON body, a response header or plain success. The two listings hand the same settings to
 * VaultLister and GlacierJobLister. Both kinds of job start go through initiateJob() and differ
 * only in the JSON they send; dataForVaultName() later fetches a job's output by its id.
 */
#include "keelson/glacier/GlacierService.h"

#include "keelson/crypto/SHA256Hash.h"
#include "keelson/crypto/SHA256TreeHash.h"
#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/GlacierJobLister.h"
#include "keelson/glacier/VaultLister.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

constexpr const char* kJSONContentType = "application/x-amz-json-1.0";

// Folds ASCII letters only; used to compare the service's message without regard to case.
std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Joins the path from its parts: {"photos", "jobs"} gives "<endpoint>/-/vaults/photos/jobs", and
// no segments give the vault collection itself. Each segment is escaped alone, before joining, so
// callers must pass raw names and ids; one already escaped would have its "%" treated as plain
// text.
std::optional<std::string> GlacierService::vaultsURLText(const AWSRegion& awsRegion, bool useSSL,
                                                         const std::vector<std::string>& segments, Error* error) {
  std::optional<std::string> endpoint = awsRegion.glacierEndpointWithSSL(useSSL);
  if (!endpoint) {
    setError(error, Error::make(GlacierRequest::kErrorDomain, -1, "no Glacier endpoint for region %@",
                                awsRegion.regionName()));
    return std::nullopt;
  }
  std::string text = *endpoint + "/-/vaults";
  for (const std::string& segment : segments) text += "/" + stringByEscapingURLCharacters(segment);
  return text;
}

// Null means that either the region has no endpoint or the URL was refused. The failing step has
// already filled in the error, so callers only test the pointer.
std::unique_ptr<GlacierRequest> GlacierService::request(const std::string& method,
                                                        const std::vector<std::string>& segments,
                                                        DataTransferDelegate* delegate, Error* error) const {
  std::optional<std::string> url = vaultsURLText(awsRegion_, useSSL_, segments, error);
  if (!url) return nullptr;
  return GlacierRequest::create(method, *url, awsRegion_, gap_, retryOnTransientError_, delegate, error);
}

std::optional<std::vector<Vault>> GlacierService::vaults(Error* error) const {
  // A lister holds the state of one listing, so each call makes its own.
  VaultLister lister(gap_, awsRegion_, useSSL_, retryOnTransientError_);
  return lister.vaults(error);
}

// A vault that does not exist comes back as GlacierRequest's not-found error, without retries, so
// a caller can tell it from other failures by the code.
std::optional<Vault> GlacierService::vaultWithName(const std::string& vaultName, Error* error) const {
  std::unique_ptr<GlacierRequest> req = request("GET", {vaultName}, nullptr, error);
  if (!req) return std::nullopt;
  req->setHeader("application/json", "Accept");
  req->setHeader(kJSONContentType, "Content-Type");
  req->setHeader("Glacier.DescribeVault", "x-amz-target");
  std::optional<GlacierResponse> response = req->execute(error);
  if (!response) return std::nullopt;
  std::optional<nlohmann::json> json = GlacierJSON::parse(response->body(), error);
  if (!json) return std::nullopt;
  return Vault(awsRegion_, *json);
}

bool GlacierService::createVaultWithName(const std::string& vaultName, Error* error) const {
  std::unique_ptr<GlacierRequest> req = request("PUT", {vaultName}, nullptr, error);
  if (!req) return false;
  req->setHeader("0", "Content-Length");
  req->setHeader("application/json", "Accept");
  req->setHeader(kJSONContentType, "Content-Type");
  req->setHeader("Glacier.CreateVault", "x-amz-target");
  // The hash is that of zero bytes and has to agree with the body set below.
  req->setHeader(hexStringWithData(SHA256Hash::hashData(Data())), "x-amz-content-sha256");
  // Sets a body that is present but empty, so the signer and the connection get a pointer to empty
  // data instead of null.
  req->setRequestData(Data());
  return req->execute(error).has_value();
}

bool GlacierService::deleteVaultWithName(const std::string& vaultName, Error* error) const {
  std::unique_ptr<GlacierRequest> req = request("DELETE", {vaultName}, nullptr, error);
  if (!req) return false;
  req->setHeader("application/json", "Accept");
  req->setHeader(kJSONContentType, "Content-Type");
  req->setHeader("Glacier.DeleteVault", "x-amz-target");
  // Collects the error locally, because it may be replaced before the caller sees it.
  Error e;
  if (req->execute(&e)) return true;
  // The code alone is too broad, as it can stand for other bad parameters, so the message must
  // also begin with "vault not empty" in any case. For example "Vault not empty: photos" matches,
  // while the same words later in the text do not.
  if (e.domain() == GlacierRequest::kErrorDomain && e.code() == kErrorS3ServiceError &&
      e.stringEntry(kErrorKeyAmazonCode) == std::optional<std::string>("InvalidParameterValueException") &&
      lowercased(e.stringEntry(kErrorKeyAmazonMessage).value_or("")).rfind("vault not empty", 0) == 0) {
    // Logged first, since the replacement below no longer carries the service's code and message.
    VTLogError("%@", e);
    e = Error(kErrorDomain, kErrorVaultNotEmpty,
              "Failed to delete the Glacier vault. Please wait 24 hours and try deleting the vault again.");
  }
  setError(error, std::move(e));
  return false;
}

// Sends the whole archive in one request and returns the id the service gave it. Both hashes and
// the length are computed once from the same data, so they hold for every attempt that execute()
// makes.
std::optional<std::string> GlacierService::uploadArchive(const Data& data, const std::string& vaultName,
                                                         DataTransferDelegate* delegate, Error* error) const {
  std::unique_ptr<GlacierRequest> req = request("POST", {vaultName, "archives"}, delegate, error);
  if (!req) return std::nullopt;
  req->setHeader(hexStringWithData(SHA256Hash::hashData(data)), "x-amz-content-sha256");
  req->setHeader(std::to_string(data.size()), "Content-Length");
  req->setHeader(hexStringWithData(SHA256TreeHash::treeHashOfData(data)), "x-amz-sha256-tree-hash");
  req->setRequestData(data);
  std::optional<GlacierResponse> response = req->execute(error);
  if (!response) return std::nullopt;
  std::optional<std::string> archiveId = response->headerForKey("x-amz-archive-id");
  // The id is the only result of an upload, so even a 2xx answer without it is a failure. The
  // headers received go to the log only, and the upload is not repeated here.
  if (!archiveId) {
    std::string headers;
    for (const auto& [name, value] : response->headers()) headers += name + ": " + value + "; ";
    VTLogError("missing x-amz-archive-id header in glacier response headers %@", headers);
    setError(error, Error(GlacierRequest::kErrorDomain, -1, "missing x-amz-archive-id header in glacier response"));
    return std::nullopt;
  }
  return archiveId;
}

// A 404 answer is a failure here as well, with the code kErrorNotFound; a caller content with an
// archive that is already gone has to check for it.
bool GlacierService::deleteArchive(const std::string& archiveId, const std::string& vaultName, Error* error) const {
  std::unique_ptr<GlacierRequest> req = request("DELETE", {vaultName, "archives", archiveId}, nullptr, error);
  if (!req) return false;
  return req->execute(error).has_value();
}

nlohmann::json GlacierService::retrievalJobJSON(const std::string& archiveId, int32_t tier,
                                                const std::optional<std::string>& snsTopicArn) {
  nlohmann::json body = nlohmann::json::object();
  body["Type"] = "archive-retrieval";
  body["ArchiveId"] = archiveId;
  body["Description"] = stringWithFormat("Retrieve archive %@", archiveId);
  // Without a topic the member is left out altogether, not written as null.
  if (snsTopicArn) body["SNSTopic"] = *snsTopicArn;
  // Only 0 and 2 are special; 1 and any value out of range, such as -1 or 7, give "Standard".
  body["Tier"] = tier == 0 ? "Bulk" : tier == 2 ? "Expedited" : "Standard";
  return body;
}

// Names no archive and no tier, unlike a retrieval job; the vault itself is given by the URL that
// initiateJob() builds.
nlohmann::json GlacierService::inventoryJobJSON(const std::string& vaultName,
                                                const std::optional<std::string>& snsTopicArn) {
  nlohmann::json body = nlohmann::json::object();
  body["Type"] = "inventory-retrieval";
  body["Description"] = stringWithFormat("Inventory vault %@", vaultName);
  body["Format"] = "JSON";
  if (snsTopicArn) body["SNSTopic"] = *snsTopicArn;
  return body;
}

std::optional<std::string> GlacierService::initiateJob(const std::string& vaultName, const nlohmann::json& body,
                                                       Error* error) const {
  // Written before the request is made, so a value that cannot be written, such as a text with
  // invalid UTF-8, fails without any network traffic.
  std::optional<Data> bytes = GlacierJSON::write(body, error);
  if (!bytes) return std::nullopt;
  std::unique_ptr<GlacierRequest> req = request("POST", {vaultName, "jobs"}, nullptr, error);
  if (!req) return std::nullopt;
  // The size has to be read before the next line moves the bytes away.
  req->setHeader(std::to_string(bytes->size()), "Content-Length");
  req->setRequestData(std::move(*bytes));
  std::optional<GlacierResponse> response = req->execute(error);
  if (!response) return std::nullopt;
  std::optional<std::string> jobId = response->headerForKey("x-amz-job-id");
  // The id is the only handle on the new job, so an answer without it is reported as a failure
  // although the status was a success.
  if (!jobId) {
    setError(error, Error(kErrorDomain, -1, "missing x-amz-job-id header in response"));
    return std::nullopt;
  }
  return jobId;
}

std::optional<std::string> GlacierService::initiateRetrievalJobForVaultName(
    const std::string& vaultName, const std::string& archiveId, int32_t tier,
    const std::optional<std::string>& snsTopicArn, Error* error) const {
  // Returns as soon as the job is accepted; the id is what dataForVaultName() takes to read the
  // output.
  return initiateJob(vaultName, retrievalJobJSON(archiveId, tier, snsTopicArn), error);
}

std::optional<std::string> GlacierService::initiateInventoryJobForVaultName(
    const std::string& vaultName, const std::optional<std::string>& snsTopicArn, Error* error) const {
  return initiateJob(vaultName, inventoryJobJSON(vaultName, snsTopicArn), error);
}

std::optional<std::vector<GlacierJob>> GlacierService::jobsForVaultName(const std::string& vaultName,
                                                                        Error* error) const {
  // The lister keeps its marker and the ids it has seen, so a new one is made for every listing.
  GlacierJobLister lister(gap_, vaultName, awsRegion_, useSSL_, retryOnTransientError_);
  return lister.jobs(error);
}

std::optional<Data> GlacierService::dataForVaultName(const std::string& vaultName, const std::string& jobId,
                                                     int retries, Error* error) const {
  // "retries" is the total number of attempts, not the extra ones: 3 means three attempts with two
  // pauses between them, and 0 or less still means one. Each attempt is a full execute() with its
  // own retry loop, so 3 can lead to as many as 30 exchanges.
  const int attempts = retries < 1 ? 1 : retries;
  Error e;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    e = Error();
    std::unique_ptr<GlacierRequest> req = request("GET", {vaultName, "jobs", jobId, "output"}, nullptr, &e);
    // Building the request again from the same names would fail the same way, so this leaves the
    // loop at once with the error in e.
    if (!req) break;
    req->setHeader(GlacierRequest::kGlacierVersion, "x-amz-glacier-version");
    std::optional<GlacierResponse> response = req->execute(&e);
    if (response) return response->body();
    // Every failure of execute() is tried again, not-found included. The last attempt skips the
    // pause, as nothing follows it.
    if (attempt < attempts) {
      VTLogError("failed to get data for %@ job %@ (retrying): %@", vaultName, jobId, e.description());
      // Goes through the shared sleeper, so a replacement set with setSleeper() takes over this
      // wait too.
      GlacierRequest::sleepFor(kJobOutputRetryPauseSeconds);
    }
  }
  // Holds the error of the last attempt only; the earlier ones were logged in the loop.
  setError(error, std::move(e));
  return std::nullopt;
}

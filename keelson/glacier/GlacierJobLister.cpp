/*
 * Collects a vault's jobs by fetching pages until one brings no marker. jobs() drives the loop;
 * get() fetches one page with the marker_ left by the page before and stores the next one there.
 * parsePage() appends to jobs_, and get() then drops the ids already in jobIds_. While a marker
 * remains, ListingContinuationCheck decides whether to go on. A failure on any page gives none,
 * not a partial list.
 */
#include "keelson/glacier/GlacierJobLister.h"

#include <algorithm>

#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/glacier/GlacierService.h"

bool GlacierJobLister::parsePage(const Data& body, const AWSRegion& awsRegion, const std::string& vaultName,
                                 std::optional<std::string>* marker, std::vector<GlacierJob>* jobs, Error* error) {
  std::optional<nlohmann::json> page = GlacierJSON::parse(body, error);
  if (!page) return false;
  if (!page->is_object()) {
    setError(error, Error(GlacierJSON::kErrorDomain, GlacierJSON::kErrorNotJSON, "job listing is not an object"));
    return false;
  }
  auto m = page->find("Marker");
  *marker = m != page->end() && m->is_string() ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
  auto list = page->find("JobList");
  // A page without a "JobList" array counts as a page with no jobs, not as an error.
  if (list != page->end() && list->is_array()) {
    for (const nlohmann::json& element : *list) jobs->emplace_back(awsRegion, vaultName, element);
  }
  return true;
}

bool GlacierJobLister::get(Error* error) {
  std::optional<std::string> url = GlacierService::vaultsURLText(awsRegion_, useSSL_, {vaultName_, "jobs"}, error);
  if (!url) return false;
  if (marker_) *url += "?marker=" + *marker_;
  std::unique_ptr<GlacierRequest> req =
      GlacierRequest::create("GET", *url, awsRegion_, gap_, retryOnTransientError_, nullptr, error);
  if (!req) return false;
  std::optional<GlacierResponse> response = req->execute(error);
  if (!response) return false;
  const size_t before = jobs_.size();
  // Takes the count before repeats are removed: with 50 jobs held and a page of 50 that repeats 3,
  // entryCount is 50, newJobs 47, and jobs_ ends at 97.
  if (!parsePage(response->body(), awsRegion_, vaultName_, &marker_, &jobs_, error)) return false;
  // A job listed again is kept once; one without an id brings nothing new.
  const size_t entryCount = jobs_.size() - before;
  size_t newJobs = 0;
  auto isRepeated = [&](const GlacierJob& job) {
    std::optional<std::string> id = job.jobId();
    if (!id) return false;
    if (!jobIds_.insert(*id).second) return true;
    ++newJobs;
    return false;
  };
  // Starts at the new page's first job; the earlier ones are already in jobIds_ and would all be
  // removed as repeats.
  auto kept = std::remove_if(jobs_.begin() + static_cast<std::ptrdiff_t>(before), jobs_.end(), isRepeated);
  jobs_.erase(kept, jobs_.end());
  if (!marker_) return true;
  // Made at the first marker and kept for the rest of the listing, so it sees each later page that
  // has one.
  if (!continuationCheck_) {
    continuationCheck_.emplace(GlacierService::errorDomain(), "Glacier job listing of vault " + vaultName_);
  }
  return continuationCheck_->acceptPage(*marker_, entryCount, newJobs, error);
}

std::optional<std::vector<GlacierJob>> GlacierJobLister::jobs(Error* error) {
  do {
    if (!get(error)) return std::nullopt;
  } while (marker_);
  return jobs_;
}

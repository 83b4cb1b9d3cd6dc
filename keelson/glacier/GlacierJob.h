#pragma once
// One job of a vault as the job listing describes it; the job's JSON object
// is kept whole and the accessors read its members (none when a member is
// absent or not a text).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/aws/AWSRegion.h"

class GlacierJob {
 public:
  GlacierJob(AWSRegion awsRegion, std::string vaultName, nlohmann::json json)
      : awsRegion_(std::move(awsRegion)), vaultName_(std::move(vaultName)), json_(std::move(json)) {}

  const AWSRegion& awsRegion() const { return awsRegion_; }
  const std::string& vaultName() const { return vaultName_; }
  const nlohmann::json& json() const { return json_; }

  std::optional<std::string> jobId() const { return member("JobId"); }
  std::optional<std::string> action() const { return member("Action"); }
  std::optional<std::string> archiveId() const { return member("ArchiveId"); }
  std::optional<std::string> snsTopicArn() const { return member("SNSTopic"); }

 private:
  std::optional<std::string> member(const char* name) const;

  AWSRegion awsRegion_;
  std::string vaultName_;
  nlohmann::json json_;
};

#pragma once
// A bucket as the Cloud Storage interface describes it (its JSON
// resource). A plain value.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class GCSBucket {
 public:
  explicit GCSBucket(nlohmann::json json) : json_(std::move(json)) {}
  const nlohmann::json& json() const { return json_; }
  std::optional<std::string> name() const;
  std::optional<std::string> storageClass() const;

 private:
  nlohmann::json json_;
};

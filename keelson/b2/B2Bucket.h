#pragma once
// One bucket of a b2_list_buckets answer. A plain value.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class B2Bucket {
 public:
  // One per element of the answer's "buckets" array, in order. Nothing with
  // the JSON reader's error when the body does not parse, or with
  // "B2ErrorDomain" -1 when "buckets" is no array or an element lacks a
  // string "bucketId" or "bucketName" ("accountId" and "bucketType" may be
  // missing and are then empty).
  static std::optional<std::vector<B2Bucket>> bucketsWithJSONData(const Data& data, Error* error);
  static std::optional<B2Bucket> create(const nlohmann::json& element, Error* error);

  const std::string& accountId() const { return accountId_; }
  const std::string& bucketId() const { return bucketId_; }
  const std::string& bucketName() const { return bucketName_; }
  const std::string& bucketType() const { return bucketType_; }

 private:
  B2Bucket() = default;
  std::string accountId_;
  std::string bucketId_;
  std::string bucketName_;
  std::string bucketType_;
};

/*
 * Parses a bucket listing answer into values. bucketsWithJSONData checks the body and its array,
 * then passes each element to create, which insists on the id and the name since lookups depend on
 * both.
 */
#include "keelson/b2/B2Bucket.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2JSON.h"

std::optional<B2Bucket> B2Bucket::create(const nlohmann::json& element, Error* error) {
  std::optional<std::string> id = B2JSON::string(element, "bucketId");
  std::optional<std::string> name = B2JSON::string(element, "bucketName");
  if (!id || !name) {
    setError(error, Error(B2::errorDomain(), -1, "bucket entry without bucketId or bucketName"));
    return std::nullopt;
  }
  B2Bucket b;
  b.bucketId_ = std::move(*id);
  b.bucketName_ = std::move(*name);
  // The account id and type are optional in the answer; an absent one becomes an empty string.
  b.accountId_ = B2JSON::string(element, "accountId").value_or("");
  b.bucketType_ = B2JSON::string(element, "bucketType").value_or("");
  return b;
}

std::optional<std::vector<B2Bucket>> B2Bucket::bucketsWithJSONData(const Data& data, Error* error) {
  std::optional<nlohmann::json> json = B2JSON::parseObject(data, "b2_list_buckets answer", error);
  if (!json) return std::nullopt;
  const nlohmann::json* buckets = B2JSON::array(*json, "buckets");
  if (!buckets) {
    setError(error, Error(B2::errorDomain(), -1, "b2_list_buckets answer has no buckets array"));
    return std::nullopt;
  }
  std::vector<B2Bucket> out;
  for (const nlohmann::json& element : *buckets) {
    std::optional<B2Bucket> b = create(element, error);
    // One bad element discards the whole list, so callers never mistake a partial listing for a
    // complete one.
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

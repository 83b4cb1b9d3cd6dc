#pragma once
// The owner of an account's buckets as the bucket list names it: display
// name and canonical id. An immutable value.
#include <string>

class S3Owner {
 public:
  S3Owner(std::string displayName, std::string idString)
      : displayName_(std::move(displayName)), idString_(std::move(idString)) {}
  const std::string& displayName() const { return displayName_; }
  const std::string& idString() const { return idString_; }

 private:
  std::string displayName_;
  std::string idString_;
};

#pragma once
// Receives object records one by one; true to go on. PathReceiver keeps
// each record's path, S3ObjectReceiver the records themselves; both always
// go on. One thread at a time.
#include <optional>
#include <string>
#include <vector>

#include "keelson/s3/S3ObjectMetadata.h"
#include "keelson/shared/Error.h"

class S3Receiver {
 public:
  virtual ~S3Receiver() = default;
  virtual bool receiveS3ObjectMetadata(const S3ObjectMetadata& metadata, Error* error) = 0;
};

class PathReceiver : public S3Receiver {
 public:
  bool receiveS3ObjectMetadata(const S3ObjectMetadata& metadata, Error*) override {
    paths_.push_back(metadata.path().value_or(""));
    return true;
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

class S3ObjectReceiver : public S3Receiver {
 public:
  bool receiveS3ObjectMetadata(const S3ObjectMetadata& metadata, Error*) override {
    objects_.push_back(metadata);
    return true;
  }
  const std::vector<S3ObjectMetadata>& objects() const { return objects_; }

 private:
  std::vector<S3ObjectMetadata> objects_;
};

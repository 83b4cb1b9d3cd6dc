#pragma once
// Object and backup-data paths of the oldest layout, where every computer
// lay directly under an S3 bucket: "/<bucket>/<computer>/objects/<sha1>" and
// "/<bucket>/<computer>/bucketdata/...". Class operations only; stateless.
#include <string>

class DepotPath {
 public:
  DepotPath() = delete;

  // "/%@/%@/objects/%@" (bucket name, computer UUID, SHA-1 text).
  static std::string s3PathForS3BucketName(const std::string& s3BucketName,
                                           const std::string& computerUUID,
                                           const std::string& sha1);
  // "/%@/%@/bucketdata" (bucket name, computer UUID) with the relative
  // path's components appended.
  static std::string s3PathForBucketDataRelativePath(const std::string& relativePath,
                                                     const std::string& s3BucketName,
                                                     const std::string& computerUUID);
};

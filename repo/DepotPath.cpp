/*
 * Joins names into absolute paths as plain text, without checking the names or touching any
 * storage.
 */
#include "repo/DepotPath.h"

#include <sstream>

#include "keelson/shared/StringFormat.h"

std::string DepotPath::s3PathForS3BucketName(const std::string& s3BucketName,
                                             const std::string& computerUUID,
                                             const std::string& sha1) {
  return stringWithFormat("/%@/%@/objects/%@", s3BucketName, computerUUID, sha1);
}

std::string DepotPath::s3PathForBucketDataRelativePath(const std::string& relativePath,
                                                       const std::string& s3BucketName,
                                                       const std::string& computerUUID) {
  std::string path = stringWithFormat("/%@/%@/bucketdata", s3BucketName, computerUUID);
  std::stringstream components(relativePath);
  std::string component;
  // Empty components are dropped: "/a//b/" appends "/a/b", and an empty relative path leaves the
  // bucketdata folder itself, with no trailing slash.
  while (std::getline(components, component, '/')) {
    if (!component.empty()) path += "/" + component;
  }
  return path;
}

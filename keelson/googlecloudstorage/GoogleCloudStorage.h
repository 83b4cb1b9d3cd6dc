#pragma once
// The Cloud Storage client of one account: a user account with an OAuth
// refresh token (target type 4) or a service account with its private key
// (types 10 and 11). The remote file system sees the service as a path
// tree: "/" project number "/" bucket "/" the "/"-separated parts of object
// names. Path splitting, listings (project, buckets, objects), ranged
// reads, uploads with MD5 verification, deletes, and the bucket set-up
// calls that no restore makes. Every call is one GCSRequest; errors are in
// "GoogleCloudStorageErrorDomain".
//
// Exactly one of the private key and the refresh token is set. A client
// serves one thread; delegates are not owned.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/googlecloudstorage/GCSBucket.h"
#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class GoogleCloudStorage {
 public:
  static std::string errorDomain() { return "GoogleCloudStorageErrorDomain"; }
  // The scopes of the service-account assertion.
  static std::string oauthScope();
  // "/123/b/x/y" gives 123, b and "/x/y"; "/123/b" gives 123, b and "/".
  static bool splitPath(const std::string& path, std::string* projectNumber, std::string* bucketName,
                        std::string* objectPath, Error* error);

  struct PrivateKey {
    std::string pem;
  };
  struct RefreshToken {
    std::string token;
  };
  GoogleCloudStorage(std::string emailAddress, std::string projectNumber, PrivateKey privateKeyPEM);
  GoogleCloudStorage(std::string emailAddress, std::string projectNumber, RefreshToken refreshToken);

  // Every bucket of the project, all pages.
  std::optional<std::vector<GCSBucket>> buckets(TargetConnectionDelegate* tcd, Error* error);
  std::optional<ItemsByName> itemsByNameInDirectoryPath(const std::string& path, TargetConnectionDelegate* tcd,
                                                        Error* error);
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& path, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* tcd, Error* error);
  std::optional<Item> createFileWithData(const Data& data, const std::string& path, DataTransferDelegate* dtd,
                                         TargetConnectionDelegate* tcd, Error* error);
  // An absent object counts as removed.
  bool removeFileAtPath(const std::string& path, TargetConnectionDelegate* tcd, Error* error);

  // Bucket set-up (no restore calls these).
  bool createBucketWithName(const std::string& name, const std::string& storageClass, const std::string& location,
                            TargetConnectionDelegate* tcd, Error* error);
  std::optional<nlohmann::json> metadataOfObjectAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                                       Error* error);
  std::optional<std::string> ownerEntityForObjectAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                                        Error* error);
  bool insertBucketAccessControlWithEntity(const std::string& entity, const std::string& role,
                                           const std::string& bucket, Error* error);
  bool deleteBucketAccessControlWithEntity(const std::string& entity, const std::string& bucket, Error* error);
  std::optional<nlohmann::json> listBucketAccessControlsOnBucket(const std::string& bucket, Error* error);
  bool insertDefaultObjectAccessControlWithEntity(const std::string& entity, const std::string& role,
                                                  const std::string& bucket, Error* error);
  bool insertDefaultObjectAccessControlWithUserEmail(const std::string& email, const std::string& role,
                                                     const std::string& bucket, Error* error);
  bool insertAllAuthenticatedUsersDefaultObjectAccessControlWithRole(const std::string& role,
                                                                     const std::string& bucket, Error* error);

  const std::string& emailAddress() const { return emailAddress_; }
  const std::string& projectNumber() const { return projectNumber_; }
  const std::optional<std::string>& privateKeyPEM() const { return privateKeyPEM_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }

 private:
  std::optional<Data> run(const std::string& method, const std::string& path,
                          const std::optional<std::string>& query, const std::optional<nlohmann::json>& body,
                          DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error,
                          const std::optional<std::string>& range = std::nullopt);

  const std::string emailAddress_;
  const std::string projectNumber_;
  const std::optional<std::string> privateKeyPEM_;
  const std::optional<std::string> refreshToken_;
};

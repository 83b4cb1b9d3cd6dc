#pragma once
// The client of one S3 endpoint (Amazon S3 or an S3-compatible service): a
// signing provider, a host, an optional port and a TLS flag. Each operation
// builds one S3Request, runs it with the caller's TargetConnectionDelegate
// (not owned, may be null) and turns the answer into the caller's result.
//
// Paths name objects as "/" bucket "/" key and are sent path-style: the
// bucket is the first component of the request path, never part of the
// host. Errors are "S3ServiceErrorDomain" values (S3ErrorDomain.h,
// S3Request.h): -2 for a missing object, -51002 for an error answer of the
// service, -51003 for a path of the wrong form, -1 for other local failures.
//
// Immutable: any number of threads may use one client at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;
class LifecycleConfiguration;
class S3Owner;
class S3XMLDocument;

class S3Service {
 public:
  static std::string errorDomain();

  S3Service(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
            std::optional<int> port, bool useSSL)
      : sap_(std::move(sap)), host_(std::move(host)), port_(port), useSSL_(useSSL) {}

  const std::string& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  bool useSSL() const { return useSSL_; }
  const std::shared_ptr<const S3AuthorizationProvider>& authorizationProvider() const { return sap_; }

  // "/" lists the account's buckets as folders; any other path (a "/" is
  // appended when missing) is listed by an S3Lister with the delimiter "/".
  // The duplicates flag is set to false.
  std::optional<ItemsByName> itemsByNameInDirectory(const std::string& path,
                                                    TargetConnectionDelegate* delegate,
                                                    bool* duplicatesWereMerged, Error* error) const;
  // The bytes of the range, or of the whole object for
  // ByteRange::wholeFile(). A ranged read must get exactly the requested
  // length, else -1 "requested bytes at %ld length %ld but got %ld bytes";
  // an empty range is empty bytes without a request.
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& path,
                                      DataTransferDelegate* dtd, TargetConnectionDelegate* delegate,
                                      Error* error) const;
  // A PUT with "Content-MD5" (and "x-amz-storage-class" "STANDARD_IA" when
  // `useS3IA`); the new Item is named by the path's last component and
  // carries "md5:<hex>" of the data.
  std::optional<Item> createFileWithData(const Data& data, const std::string& itemPath, bool useS3IA,
                                         DataTransferDelegate* dtd, TargetConnectionDelegate* delegate,
                                         Error* error) const;
  bool removeFileAtPath(const std::string& path, TargetConnectionDelegate* delegate, Error* error) const;
  // True when the object can be downloaded (no "x-amz-restore" header, or
  // one with ongoing-request="false"); false while a restore runs.
  std::optional<bool> isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                             Error* error) const;
  // What an "x-amz-restore" value says: true for ongoing-request="false".
  static bool restoreHeaderSaysRestored(const std::string& value);
  // Asks for the archived object to be readable for `days` days; tier 0
  // "Bulk", 2 "Expedited", else "Standard". A restore already running (409)
  // or an object that is not archived (403 InvalidObjectState) counts as
  // success and sets the out flag, as does a 200 answer.
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* delegate,
                           Error* error) const;

  // The bucket list document; a -51002 failure comes back with the HTTP
  // status as its code.
  std::unique_ptr<S3XMLDocument> listBucketsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                         Error* error) const;
  std::optional<std::vector<std::string>> s3BucketNamesWithTargetConnectionDelegate(
      TargetConnectionDelegate* delegate, Error* error) const;
  // The owner named by the bucket list; -1 "ListAllMyBucketsResult/Owner/ID
  // node not found" or "ListAllMyBucketsResult/Owner/DisplayName not found"
  // when it names none.
  std::optional<S3Owner> s3OwnerWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                             Error* error) const;
  // The bucket's lifecycle rules ("GET /<bucket>/?lifecycle"); a document
  // that does not parse fails with the XML reader's error.
  std::optional<LifecycleConfiguration> lifecycleConfigurationForS3BucketName(const std::string& bucketName,
                                                                              TargetConnectionDelegate* delegate,
                                                                              Error* error) const;
  // "PUT /<bucket>/?lifecycle" with the configuration's XML and its
  // "Content-MD5".
  bool putLifecycleConfiguration(const LifecycleConfiguration& configuration, const std::string& bucketName,
                                 TargetConnectionDelegate* delegate, Error* error) const;
  std::optional<bool> s3BucketExists(const std::string& bucketName, TargetConnectionDelegate* delegate,
                                     Error* error) const;
  // One request to "https://<host>/<bucket>/?location", without retry; the
  // LocationConstraint text (empty for us-east-1).
  std::optional<std::string> locationOfS3Bucket(const std::string& bucketName,
                                                TargetConnectionDelegate* delegate, Error* error) const;
  bool createS3Bucket(const std::string& bucketName, const std::optional<std::string>& locationConstraint,
                      TargetConnectionDelegate* delegate, Error* error) const;
  bool deleteS3Bucket(const std::string& bucketName, TargetConnectionDelegate* delegate, Error* error) const;
  bool copy(const std::string& sourcePath, const std::string& destinationPath,
            TargetConnectionDelegate* delegate, Error* error) const;
  bool createOrDeleteS3Bucket(const std::string& bucketName, const std::string& methodName,
                              const std::optional<Data>& requestBody, TargetConnectionDelegate* delegate,
                              Error* error) const;
  // Removes every object below the folder, folders depth first; the first
  // failure ends it.
  bool removeDirectory(const std::string& path, TargetConnectionDelegate* delegate, Error* error) const;

 private:
  std::unique_ptr<class S3Request> request(const std::string& method, const std::string& path,
                                           const std::optional<std::string>& query,
                                           DataTransferDelegate* dtd, Error* error) const;

  const std::shared_ptr<const S3AuthorizationProvider> sap_;
  const std::string host_;
  const std::optional<int> port_;
  const bool useSSL_;
};

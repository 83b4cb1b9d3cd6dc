#pragma once
// The storage adapter of Amazon S3 (target type 0) and of other
// S3-compatible services (type 5). It presents a bucket's flat key space as
// a path-addressed file system ("/" bucket "/" key), forwards every
// operation that needs the service to an S3Service, and bridges the backup
// layout's two-level view of standalone objects and the flat keys stored:
//
// - Listing <bucket>/[glacier/]<computer UUID>/objects gives the 256
//   folders "00" to "ff" without a request; listing .../objects/XX lists
//   the keys that begin with .../objects/XX and names each by the rest of
//   its name.
// - translate() maps .../objects/XX/<38 characters> to the flat key
//   .../objects/XX<38 characters>, and .../objects_no_translate/<rest> to
//   .../objects/<rest>; reads, uploads, deletes and the archive operations
//   use the translated path.
//
// Folders do not exist at the service: creating and removing one succeeds
// without a request. Uploads ask for the infrequent-access class when the
// target wants it, except below a bucket's "glacier/" folder. The directory
// and existing-Item arguments of the ItemFS operations are ignored.
//
// Errors: the S3 client's ("S3ServiceErrorDomain", -2 for a missing
// object) unchanged; the adapter's own domain only for the operations it
// does not offer (-1 "... not implemented") and for an unusable endpoint.
//
// Holds no state that changes after creation: removeFileItem() and any
// other operation may run on several threads at once.
#include <memory>
#include <optional>
#include <string>

#include "keelson/itemfs/ItemFS.h"
#include "keelson/s3/S3Service.h"
#include "keelson/shared/URL.h"

class S3ItemFS : public ItemFS {
 public:
  static constexpr const char* kErrorDomain = "S3ItemFSErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  // From the target's endpoint (user part: the access key id; host, port;
  // TLS when the scheme is "https"), its secret access key, its signature
  // version and its infrequent-access setting. The signing region is that
  // of the AWS region whose S3 host is the endpoint's, else us-east-1.
  // Makes no request. Fails with -1 when the endpoint names no host or no
  // access key id, or the signature version is neither 2 nor 4.
  static std::unique_ptr<S3ItemFS> create(const URL& endpoint, const std::string& secret,
                                          int32_t signatureVersion, bool useS3IA, Error* error);

  // The path used at the service.
  static std::string translate(const std::string& path);

  const S3Service& s3() const { return s3_; }

  std::string itemFSDescription() const override;
  bool canRemoveDirectoriesAtomically() const override { return false; }
  bool usesFolderIds() const override { return false; }
  bool enforcesUniqueFilenames() const override { return true; }
  std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                    Error* error) override;
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem, const std::string& path,
                                                        TargetConnectionDelegate* tcd, bool* duplicatesWereMerged,
                                                        Error* error) override;
  std::optional<Item> createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                              const std::string& itemPath, TargetConnectionDelegate* tcd,
                                              Error* error) override;
  bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem, const std::string& itemPath,
                           TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem, const std::string& itemPath,
                                      DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                      Error* error) override;
  std::optional<Item> createFileWithData(const Data& data, const std::string& name, const Item* inDirectoryItem,
                                         const Item* existingItem, const std::string& itemPath,
                                         DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                         Error* error) override;
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem, const std::string& toDirectory,
                TargetConnectionDelegate* tcd, Error* error) override;
  bool removeFileItem(const Item& fileItem, const std::string& itemPath, TargetConnectionDelegate* tcd,
                      Error* error) override;
  // INT64_MAX, without a request.
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                             Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error) override;

 protected:
  S3ItemFS(S3Service s3, bool useS3IA, std::string domain)
      : s3_(std::move(s3)), useS3IA_(useS3IA), domain_(std::move(domain)) {}
  Error notImplemented(const char* operation) const;

 private:
  const S3Service s3_;
  const bool useS3IA_;
  const std::string domain_;
};

#pragma once
// The storage adapter of the Wasabi service (target type 14): S3ItemFS's
// behaviour, except that the signing region is the Wasabi region of the
// endpoint's host, TLS is always used whatever the endpoint's scheme, the
// infrequent-access class is never asked for, and the archive operations
// are not offered ("WasabiItemFSErrorDomain" -1 "isObjectRestoredAtPath not
// implemented", "restoreObjectAtPath not implemented").
#include "keelson/s3/S3ItemFS.h"

class WasabiItemFS : public S3ItemFS {
 public:
  static constexpr const char* kErrorDomain = "WasabiItemFSErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  // Fails with -1 when the endpoint's host is no Wasabi region's, names no
  // access key id, or the signature version is neither 2 nor 4.
  static std::unique_ptr<WasabiItemFS> create(const URL& endpoint, const std::string& secret,
                                              int32_t signatureVersion, Error* error);

  std::string itemFSDescription() const override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                             Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error) override;

 private:
  explicit WasabiItemFS(S3Service s3) : S3ItemFS(std::move(s3), false, kErrorDomain) {}
};

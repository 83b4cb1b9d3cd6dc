#pragma once
// The regions of the S3-compatible Wasabi service: 4 fixed rows, built anew
// from constants by every class operation. Wasabi endpoints are always
// reached over TLS. No shared state; any thread.
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/URL.h"

class WasabiRegion {
 public:
  // us-east-1, us-east-2, us-west-1, eu-central-1.
  static std::vector<WasabiRegion> allRegions();
  // The row whose endpoint host equals the URL's host exactly, whatever the
  // URL's scheme.
  static std::optional<WasabiRegion> regionWithS3Endpoint(const URL& endpoint);
  // Empty or absent gives us-east-1; else the first row whose constraint
  // equals the location without regard to ASCII case; else none.
  static std::optional<WasabiRegion> regionWithLocation(const std::optional<std::string>& location);

  static WasabiRegion usEast1();
  static WasabiRegion usEast2();
  static WasabiRegion usWest1();
  static WasabiRegion euCentral1();

  // The version-4 signing region.
  const std::string& regionName() const { return regionName_; }
  // Absent for us-east-1.
  const std::optional<std::string>& s3LocationConstraint() const { return s3LocationConstraint_; }
  const std::string& s3Hostname() const { return s3Hostname_; }
  const std::string& displayName() const { return regionName_; }
  // "https://" + the host.
  URL s3Endpoint() const;

  bool operator==(const WasabiRegion& other) const { return regionName_ == other.regionName_; }

 private:
  WasabiRegion(std::string regionName, std::optional<std::string> constraint,
               std::string hostname)
      : regionName_(std::move(regionName)),
        s3LocationConstraint_(std::move(constraint)),
        s3Hostname_(std::move(hostname)) {}

  std::string regionName_;
  std::optional<std::string> s3LocationConstraint_;
  std::string s3Hostname_;
};

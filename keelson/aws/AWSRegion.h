#pragma once
// The regions of Amazon S3 and its vault service that the system knows by
// name: 20 fixed rows, each a small immutable value. The class operations
// build new rows from constants every time (nothing is stored), list them in
// a fixed order, and find a row by endpoint URL, by bucket location
// constraint or by region name.
//
// Readers: the target record (target type 0, its display name and its
// default signature version), the S3 adapter (its signing region) and the
// Glacier vault client (endpoint and signing region). No shared state and no
// lock: any thread may call anything at any time. The environment variable
// "AWS_HOST" is read (with secure_getenv, so a set-user-ID run ignores it)
// at each call of an endpoint operation.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/URL.h"

class AWSRegion {
 public:
  // The domain of the provider's service endpoints
  // ("<service>.<region>.amazonaws.com").
  static constexpr const char* kServiceDomain = "amazonaws.com";

  // The 20 rows in table order: us-east-1, us-east-2, us-west-1, us-west-2,
  // ca-central-1, eu-west-1, eu-west-2, eu-west-3, eu-central-1, eu-north-1,
  // eu-south-1, ap-southeast-1, ap-southeast-2, ap-northeast-1,
  // ap-northeast-2, ap-northeast-3, ap-south-1, sa-east-1, af-south-1,
  // me-south-1.
  static std::vector<AWSRegion> allRegions();
  static std::vector<AWSRegion> s3Regions() { return allRegions(); }
  // The rows whose supportsGlacier is true, in table order.
  static std::vector<AWSRegion> glacierRegions();
  // The first row whose regionName equals `name` exactly.
  static std::optional<AWSRegion> regionWithName(const std::string& name);
  // The row of a bucket location constraint: empty or absent gives
  // us-east-1; otherwise the first row with an equal constraint, compared
  // without regard to ASCII case ("EU" and "eu" give eu-west-1); no match
  // logs "no AWS region found for location %@" at debug level and gives
  // none ("us-east-1" itself is no location constraint).
  static std::optional<AWSRegion> regionWithLocation(const std::optional<std::string>& location);
  // The row whose S3 host equals the URL's host exactly (case-sensitive);
  // only the schemes "https" and "http" can match.
  static std::optional<AWSRegion> regionWithS3Endpoint(const URL& endpoint);

  static AWSRegion usEast1();
  static AWSRegion usEast2();
  static AWSRegion usWest1();
  static AWSRegion usWest2();
  static AWSRegion caCentral1();
  static AWSRegion euWest1();
  static AWSRegion euWest2();
  static AWSRegion euWest3();
  static AWSRegion euCentral1();
  static AWSRegion euNorth1();
  static AWSRegion euSouth1();
  static AWSRegion apSoutheast1();
  static AWSRegion apSoutheast2();
  static AWSRegion apNortheast1();
  static AWSRegion apNortheast2();
  static AWSRegion apNortheast3();
  static AWSRegion apSouth1();
  static AWSRegion saEast1();
  static AWSRegion afSouth1();
  static AWSRegion meSouth1();

  // The region identifier, also the version-4 signing region.
  const std::string& regionName() const { return regionName_; }
  // The bucket location-constraint values that mean this region; absent for
  // us-east-1, which an empty constraint means.
  const std::optional<std::vector<std::string>>& s3LocationConstraints() const {
    return s3LocationConstraints_;
  }
  const std::string& s3Hostname() const { return s3Hostname_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& shortDisplayName() const { return shortDisplayName_; }
  // US dollars per GB-month or per GB; nothing in the system reads them.
  double s3StorageDollarsPerGBMonthStandard() const { return prices_[0]; }
  double s3StorageDollarsPerGBMonthIA() const { return prices_[1]; }
  double s3UploadDollarsPerGB() const { return prices_[2]; }
  double s3DataTransferOutDollarsPerGB() const { return prices_[3]; }
  double glacierStorageDollarsPerGBMonth() const { return prices_[4]; }
  double glacierUploadDollarsPerGB() const { return prices_[5]; }
  double glacierDataTransferOutDollarsPerGB() const { return prices_[3]; }
  double glacierBulkRetrievalDollarsPerGB() const { return prices_[6]; }
  double glacierStandardRetrievalDollarsPerGB() const { return prices_[7]; }
  double glacierExpeditedRetrievalDollarsPerGB() const { return prices_[7] * 3; }
  bool supportsGlacier() const { return supportsGlacier_; }

  // The last location constraint (none for us-east-1).
  std::optional<std::string> defaultS3LocationConstraint() const;
  // "http" or "https" + "://" + the S3 host.
  URL s3EndpointWithSSL(bool useSSL) const;
  // "http[s]://<service>.<region>.amazonaws.com".
  std::string endpointWithService(const std::string& service, bool useSSL) const;
  // None when the region has no vault service; with "AWS_HOST" set,
  // "<AWS_HOST>/aws/glacier" whatever the flag; else the "glacier" service
  // endpoint.
  std::optional<std::string> glacierEndpointWithSSL(bool useSSL) const;
  // The same for the notification and queue services ("/aws/sns",
  // "/aws/sqs"), without the vault test.
  std::string snsEndpointWithSSL(bool useSSL) const;
  std::string sqsEndpointWithSSL(bool useSSL) const;

  // "<AWSRegion %@>" with the region name.
  std::string description() const;
  // Rows are equal when their region names are.
  bool operator==(const AWSRegion& other) const { return regionName_ == other.regionName_; }
  size_t hash() const;

 private:
  // Prices in field order: standard, IA, S3 upload, S3 out, vault storage,
  // vault upload, bulk retrieval, standard retrieval.
  using Prices = std::array<double, 8>;
  AWSRegion(std::string regionName, std::optional<std::vector<std::string>> constraints,
            std::string displayName, std::string shortDisplayName, const Prices& prices);

  std::string regionName_;
  std::optional<std::vector<std::string>> s3LocationConstraints_;
  std::string s3Hostname_;
  std::string displayName_;
  std::string shortDisplayName_;
  Prices prices_;
  bool supportsGlacier_ = true;
};

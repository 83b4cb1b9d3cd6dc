/*
 * Builds the region table from constants and answers lookups by scanning a fresh copy of it in
 * table order, returning the first match. A row gets its S3 host when it is constructed, while
 * service endpoints are put together on request from the region name or from "AWS_HOST". Since
 * nothing is cached, a change of that variable shows at the next endpoint call.
 */
#include "keelson/aws/AWSRegion.h"

#include <cstdlib>
#include <functional>

#include "keelson/shared/Log.h"

namespace {

// Prices in US dollars. The rows the region table fixes keep those values;
// the others carry the closest published ones, which nothing reads.
constexpr std::array<double, 8> kUSPrices = {0.023, 0.0125, 0.005, 0.09, 0.004, 0.05, 0.0025, 0.01};
constexpr std::array<double, 8> kFrankfurtPrices = {0.0245, 0.0135, 0.0054, 0.09,
                                                    0.0045, 0.06,   0.003,  0.012};
constexpr std::array<double, 8> kSaoPauloPrices = {0.0405, 0.026, 0.007, 0.15,
                                                   0.0085, 0.07,  0.004, 0.014};
// Also used by ca-central-1, so a change here reaches beyond the European rows.
constexpr std::array<double, 8> kEuropePrices = {0.024, 0.0131, 0.005, 0.09,
                                                 0.0045, 0.055, 0.00275, 0.011};
// Also used by us-west-1, af-south-1 and me-south-1.
constexpr std::array<double, 8> kAsiaPrices = {0.025, 0.0138, 0.005, 0.114,
                                               0.005, 0.057,  0.00285, 0.0114};

// Changes only the bytes A to Z, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The value of "AWS_HOST"; none when unset (or in a set-user-ID run).
std::optional<std::string> awsHost() {
  // The text is copied at once, because the returned pointer refers to the environment itself and
  // may not survive a later change to it.
  const char* value = secure_getenv("AWS_HOST");
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The body must read the member regionName_, since the parameter of nearly the same name has been
// moved from by then. For "eu-west-3" the host becomes "s3.eu-west-3.amazonaws.com".
// supportsGlacier_ is not a parameter and keeps its default of true.
AWSRegion::AWSRegion(std::string regionName, std::optional<std::vector<std::string>> constraints,
                     std::string displayName, std::string shortDisplayName, const Prices& prices)
    : regionName_(std::move(regionName)),
      s3LocationConstraints_(std::move(constraints)),
      displayName_(std::move(displayName)),
      shortDisplayName_(std::move(shortDisplayName)),
      prices_(prices) {
  // us-east-1 holds the provider's global S3 host, every other row its
  // regional host in the dotted form.
  s3Hostname_ = regionName_ == "us-east-1" ? "s3.amazonaws.com"
                                           : "s3." + regionName_ + ".amazonaws.com";
}

// clang-format off
AWSRegion AWSRegion::usEast1() { return AWSRegion("us-east-1", std::nullopt, "US East (Northern Virginia)", "Virginia", kUSPrices); }
AWSRegion AWSRegion::usEast2() { return AWSRegion("us-east-2", std::vector<std::string>{"us-east-2"}, "US East (Ohio)", "Ohio", kUSPrices); }
AWSRegion AWSRegion::usWest1() { return AWSRegion("us-west-1", std::vector<std::string>{"us-west-1"}, "US West (Northern California)", "California", kAsiaPrices); }
AWSRegion AWSRegion::usWest2() { return AWSRegion("us-west-2", std::vector<std::string>{"us-west-2"}, "US West (Oregon)", "Oregon", kUSPrices); }
AWSRegion AWSRegion::caCentral1() { return AWSRegion("ca-central-1", std::vector<std::string>{"ca-central-1"}, "Canada (Central)", "Canada", kEuropePrices); }
// The order of the two constraints matters: both lead to this row in regionWithLocation, but
// defaultS3LocationConstraint takes the last, so "eu-west-1" must stay behind "EU".
AWSRegion AWSRegion::euWest1() { return AWSRegion("eu-west-1", std::vector<std::string>{"EU", "eu-west-1"}, "EU (Ireland)", "Ireland", kEuropePrices); }
AWSRegion AWSRegion::euWest2() { return AWSRegion("eu-west-2", std::vector<std::string>{"eu-west-2"}, "EU (London)", "London", kEuropePrices); }
AWSRegion AWSRegion::euWest3() { return AWSRegion("eu-west-3", std::vector<std::string>{"eu-west-3"}, "EU (Paris)", "Paris", kEuropePrices); }
AWSRegion AWSRegion::euCentral1() { return AWSRegion("eu-central-1", std::vector<std::string>{"eu-central-1"}, "EU (Frankfurt)", "Frankfurt", kFrankfurtPrices); }
AWSRegion AWSRegion::euNorth1() { return AWSRegion("eu-north-1", std::vector<std::string>{"eu-north-1"}, "EU (Stockholm)", "Stockholm", kEuropePrices); }
AWSRegion AWSRegion::euSouth1() { return AWSRegion("eu-south-1", std::vector<std::string>{"eu-south-1"}, "EU (Milan)", "Milan", kEuropePrices); }
AWSRegion AWSRegion::apSoutheast1() { return AWSRegion("ap-southeast-1", std::vector<std::string>{"ap-southeast-1"}, "Asia Pacific (Singapore)", "Singapore", kAsiaPrices); }
AWSRegion AWSRegion::apSoutheast2() { return AWSRegion("ap-southeast-2", std::vector<std::string>{"ap-southeast-2"}, "Asia Pacific (Sydney)", "Sydney", kAsiaPrices); }
AWSRegion AWSRegion::apNortheast1() { return AWSRegion("ap-northeast-1", std::vector<std::string>{"ap-northeast-1"}, "Asia Pacific (Tokyo)", "Tokyo", kAsiaPrices); }
AWSRegion AWSRegion::apNortheast2() { return AWSRegion("ap-northeast-2", std::vector<std::string>{"ap-northeast-2"}, "Asia Pacific (Seoul)", "Seoul", kAsiaPrices); }
AWSRegion AWSRegion::apNortheast3() { return AWSRegion("ap-northeast-3", std::vector<std::string>{"ap-northeast-3"}, "Asia Pacific (Osaka-Local)", "Osaka-Local", kAsiaPrices); }
AWSRegion AWSRegion::apSouth1() { return AWSRegion("ap-south-1", std::vector<std::string>{"ap-south-1"}, "Asia Pacific (Mumbai)", "Mumbai", kAsiaPrices); }
AWSRegion AWSRegion::saEast1() { return AWSRegion("sa-east-1", std::vector<std::string>{"sa-east-1"}, "South America (Sao Paulo)", "Sao Paulo", kSaoPauloPrices); }
AWSRegion AWSRegion::afSouth1() { return AWSRegion("af-south-1", std::vector<std::string>{"af-south-1"}, "Africa (Cape Town)", "Cape Town", kAsiaPrices); }
AWSRegion AWSRegion::meSouth1() { return AWSRegion("me-south-1", std::vector<std::string>{"me-south-1"}, "Middle East (Bahrain)", "Bahrain", kAsiaPrices); }
// clang-format on

std::vector<AWSRegion> AWSRegion::allRegions() {
  // A new region must be added here as well as given its own function, because the lookups and the
  // vault list see only what this returns. The order is also the search order.
  return {usEast1(),      usEast2(),      usWest1(),      usWest2(),      caCentral1(),
          euWest1(),      euWest2(),      euWest3(),      euCentral1(),   euNorth1(),
          euSouth1(),     apSoutheast1(), apSoutheast2(), apNortheast1(), apNortheast2(),
          apNortheast3(), apSouth1(),     saEast1(),      afSouth1(),     meSouth1()};
}

std::vector<AWSRegion> AWSRegion::glacierRegions() {
  std::vector<AWSRegion> regions;
  // The temporary vector lives until the loop ends, so its rows can be moved out instead of
  // copied. No row clears supportsGlacier_, so at present the result holds all 20.
  for (AWSRegion& r : allRegions()) {
    if (r.supportsGlacier()) regions.push_back(std::move(r));
  }
  return regions;
}

std::optional<AWSRegion> AWSRegion::regionWithName(const std::string& name) {
  for (AWSRegion& r : allRegions()) {
    // The comparison is exact, so neither "EU" nor "US-EAST-1" finds a row. The explicit move is
    // needed because r is a reference, and returning it plainly would copy the row.
    if (r.regionName_ == name) return std::move(r);
  }
  return std::nullopt;
}

std::optional<AWSRegion> AWSRegion::regionWithLocation(const std::optional<std::string>& location) {
  // S3 reports no constraint for buckets in us-east-1, so an absent or empty value is an answer
  // and not a failure.
  if (!location || location->empty()) return usEast1();
  const std::string wanted = lowercased(*location);
  for (AWSRegion& r : allRegions()) {
    // us-east-1 has no list to dereference. Skipping it also means that the text "us-east-1"
    // matches nothing and ends in the log line below.
    if (!r.s3LocationConstraints_) continue;
    for (const std::string& constraint : *r.s3LocationConstraints_) {
      // Both sides are lowered: a location of "eu" meets the stored "EU" as "eu" and gives
      // eu-west-1.
      if (lowercased(constraint) == wanted) return std::move(r);
    }
  }
  VTLogDebug("no AWS region found for location %@", *location);
  return std::nullopt;
}

std::optional<AWSRegion> AWSRegion::regionWithS3Endpoint(const URL& endpoint) {
  if (endpoint.scheme() != "https" && endpoint.scheme() != "http") return std::nullopt;
  if (endpoint.host().empty()) return std::nullopt;
  for (AWSRegion& r : allRegions()) {
    // The flag does not affect the result, as only hosts are compared; an http endpoint therefore
    // finds its row too. A host with a bucket name in front of "s3." does not match.
    if (r.s3EndpointWithSSL(true).host() == endpoint.host()) return std::move(r);
  }
  return std::nullopt;
}

std::optional<std::string> AWSRegion::defaultS3LocationConstraint() const {
  // The test for an empty list protects back(), which is undefined on an empty vector.
  if (!s3LocationConstraints_ || s3LocationConstraints_->empty()) return std::nullopt;
  return s3LocationConstraints_->back();
}

URL AWSRegion::s3EndpointWithSSL(bool useSSL) const {
  // The text is built from constants and always parses.
  return *URL::create(std::string(useSSL ? "https" : "http") + "://" + s3Hostname_);
}

std::string AWSRegion::endpointWithService(const std::string& service, bool useSSL) const {
  return std::string(useSSL ? "https" : "http") + "://" + service + "." + regionName_ + "." +
         kServiceDomain;
}

std::optional<std::string> AWSRegion::glacierEndpointWithSSL(bool useSSL) const {
  // Comes before the look at "AWS_HOST", so the override cannot give an endpoint to a region
  // without the vault service.
  if (!supportsGlacier_) return std::nullopt;
  // Nothing is put in front of the value, so it has to bring its own scheme. The region name does
  // not appear in the result, which makes it the same for every region that passes the test above.
  if (std::optional<std::string> host = awsHost()) return *host + "/aws/glacier";
  return endpointWithService("glacier", useSSL);
}

std::string AWSRegion::snsEndpointWithSSL(bool useSSL) const {
  if (std::optional<std::string> host = awsHost()) return *host + "/aws/sns";
  return endpointWithService("sns", useSSL);
}

std::string AWSRegion::sqsEndpointWithSSL(bool useSSL) const {
  if (std::optional<std::string> host = awsHost()) return *host + "/aws/sqs";
  return endpointWithService("sqs", useSSL);
}

std::string AWSRegion::description() const { return "<AWSRegion " + regionName_ + ">"; }

// Uses the region name alone, as operator== does, so equal rows hash alike. A field added to one
// must be added to the other.
size_t AWSRegion::hash() const { return std::hash<std::string>()(regionName_); }

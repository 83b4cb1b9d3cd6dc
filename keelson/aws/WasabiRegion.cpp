/*
 * Holds the region table and finds a row by endpoint host or by location constraint. Both lookups
 * walk a fresh list from allRegions, so they may move the matching row out without touching shared
 * data.
 */
#include "keelson/aws/WasabiRegion.h"

namespace {

std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

WasabiRegion WasabiRegion::usEast1() {
  return WasabiRegion("us-east-1", std::nullopt, "s3.wasabisys.com");
}
WasabiRegion WasabiRegion::usEast2() {
  return WasabiRegion("us-east-2", "us-east-2", "s3.us-east-2.wasabisys.com");
}
WasabiRegion WasabiRegion::usWest1() {
  return WasabiRegion("us-west-1", "us-west-1", "s3.us-west-1.wasabisys.com");
}
WasabiRegion WasabiRegion::euCentral1() {
  return WasabiRegion("eu-central-1", "eu-central-1", "s3.eu-central-1.wasabisys.com");
}

std::vector<WasabiRegion> WasabiRegion::allRegions() {
  return {usEast1(), usEast2(), usWest1(), euCentral1()};
}

std::optional<WasabiRegion> WasabiRegion::regionWithS3Endpoint(const URL& endpoint) {
  if (endpoint.host().empty()) return std::nullopt;
  for (WasabiRegion& r : allRegions()) {
    if (r.s3Endpoint().host() == endpoint.host()) return std::move(r);
  }
  return std::nullopt;
}

std::optional<WasabiRegion> WasabiRegion::regionWithLocation(
    const std::optional<std::string>& location) {
  if (!location || location->empty()) return usEast1();
  const std::string wanted = lowercased(*location);
  for (WasabiRegion& r : allRegions()) {
    // The us-east-1 row has no constraint, so presence is tested before the dereference; that row
    // is reached through the empty-location case above.
    if (r.s3LocationConstraint_ && lowercased(*r.s3LocationConstraint_) == wanted) {
      return std::move(r);
    }
  }
  return std::nullopt;
}

// The result is dereferenced unchecked, which relies on the private constructor: hostnames come
// only from the constant rows above.
URL WasabiRegion::s3Endpoint() const { return *URL::create("https://" + s3Hostname_); }

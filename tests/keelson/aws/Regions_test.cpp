/*
 * Checks the region tables of AWSRegion and WasabiRegion and the lookups that turn a name, an S3
 * endpoint or a location constraint back into a region. The lookups return an optional that is
 * empty when nothing matches, so refusals are tested as carefully as hits. Several tests walk
 * allRegions() and feed a region's own host or endpoint back into the lookup, which keeps table
 * and lookup in agreement. The AWS_HOST environment variable is the one piece of process-wide
 * state, set and cleared within a single test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "keelson/aws/AWSRegion.h"
#include "keelson/aws/WasabiRegion.h"

namespace {
// The result is dereferenced unchecked, so the text must be one that URL::create accepts.
URL url(const std::string& text) { return *URL::create(text); }
}  // namespace

TEST(AWSRegion, TableOrderAndRows) {
  std::vector<AWSRegion> all = AWSRegion::allRegions();
  // Compared index by index, so a region added to the table must be added here at the same
  // position.
  const char* names[] = {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",
                         "ca-central-1",   "eu-west-1",      "eu-west-2",      "eu-west-3",
                         "eu-central-1",   "eu-north-1",     "eu-south-1",     "ap-southeast-1",
                         "ap-southeast-2", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
                         "ap-south-1",     "sa-east-1",      "af-south-1",     "me-south-1"};
  // Fatal on purpose: the loop indexes names by all.size(), and a 21st region would read past the
  // 20 names.
  ASSERT_EQ(all.size(), std::size(names));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].regionName(), names[i]);
  EXPECT_EQ(AWSRegion::glacierRegions(), all);
  EXPECT_EQ(AWSRegion::s3Regions(), all);

  AWSRegion east = AWSRegion::usEast1();
  EXPECT_EQ(east.displayName(), "US East (Northern Virginia)");
  EXPECT_EQ(east.shortDisplayName(), "Virginia");
  EXPECT_FALSE(east.s3LocationConstraints());
  EXPECT_FALSE(east.defaultS3LocationConstraint());
  EXPECT_EQ(AWSRegion::euWest1().defaultS3LocationConstraint(), "eu-west-1");
  EXPECT_EQ(AWSRegion::saEast1().s3DataTransferOutDollarsPerGB(), 0.15);
  // Exact comparison of doubles: the rate has to equal the product itself, since a rounded decimal
  // can differ in the last bit (3 * 0.1 is not 0.3).
  EXPECT_EQ(AWSRegion::euCentral1().glacierExpeditedRetrievalDollarsPerGB(),
            3 * AWSRegion::euCentral1().glacierStandardRetrievalDollarsPerGB());
  for (const AWSRegion& r : all) {
    EXPECT_EQ(r.glacierDataTransferOutDollarsPerGB(), r.s3DataTransferOutDollarsPerGB());
    EXPECT_TRUE(r.supportsGlacier());
  }
  EXPECT_EQ(east.description(), "<AWSRegion us-east-1>");
  EXPECT_EQ(AWSRegion::usEast1(), AWSRegion::usEast1());
  EXPECT_EQ(AWSRegion::usEast1().hash(), AWSRegion::usEast1().hash());
  EXPECT_FALSE(AWSRegion::usEast1() == AWSRegion::usEast2());
  EXPECT_EQ(AWSRegion::regionWithName("ap-south-1")->shortDisplayName(), "Mumbai");
  // Names match in exact case, unlike the location constraints tested below.
  EXPECT_FALSE(AWSRegion::regionWithName("AP-SOUTH-1"));
}

TEST(AWSRegion, EndpointLookup) {
  const std::string eastHost = AWSRegion::usEast1().s3Hostname();
  EXPECT_EQ(AWSRegion::regionWithS3Endpoint(url("http://" + eastHost + "/bucket"))->regionName(),
            "us-east-1");
  // User info and port play no part in the match; only scheme and host decide.
  EXPECT_EQ(AWSRegion::regionWithS3Endpoint(url("https://AK@" + eastHost + ":443/b"))->regionName(),
            "us-east-1");
  EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("sftp://" + eastHost + "/b")));
  // The scheme is matched in exact case too, so even HTTPS in capitals finds nothing.
  EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("HTTPS://" + eastHost + "/b")));
  for (const AWSRegion& r : AWSRegion::allRegions()) {
    // An empty optional never equals a region, so a failed lookup fails here without being
    // dereferenced.
    EXPECT_EQ(AWSRegion::regionWithS3Endpoint(r.s3EndpointWithSSL(false)), r);
    std::string upper = r.s3Hostname();
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("https://" + upper)));
    // The same region names occur in both tables, so the host must tell the two services apart.
    EXPECT_FALSE(WasabiRegion::regionWithS3Endpoint(r.s3EndpointWithSSL(true)));
  }
  // Another published form of a region's host is not recognised.
  EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("https://s3-us-west-2.amazonaws.com/b")));
  EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("https://s3.us-east-1.amazonaws.com/b")));
  EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("file:///b")));
}

TEST(AWSRegion, LocationLookup) {
  // An empty and an absent constraint both mean us-east-1, the region that has no constraint of
  // its own.
  EXPECT_EQ(AWSRegion::regionWithLocation(std::string())->regionName(), "us-east-1");
  EXPECT_EQ(AWSRegion::regionWithLocation(std::nullopt)->regionName(), "us-east-1");
  // "EU" is an alias for eu-west-1, and constraints match in either case.
  EXPECT_EQ(AWSRegion::regionWithLocation("EU")->regionName(), "eu-west-1");
  EXPECT_EQ(AWSRegion::regionWithLocation("eu")->regionName(), "eu-west-1");
  EXPECT_EQ(AWSRegion::regionWithLocation("eu-west-1")->regionName(), "eu-west-1");
  EXPECT_EQ(AWSRegion::regionWithLocation("US-WEST-2")->regionName(), "us-west-2");
  // Spelled out, us-east-1 is no constraint, so it finds nothing rather than the default.
  EXPECT_FALSE(AWSRegion::regionWithLocation("us-east-1"));
}

TEST(AWSRegion, ServiceEndpointsAndTheHostOverride) {
  // A value inherited from the caller's environment would replace the regional hosts expected
  // first.
  unsetenv("AWS_HOST");
  AWSRegion r = AWSRegion::euCentral1();
  EXPECT_EQ(r.glacierEndpointWithSSL(true), "https://glacier.eu-central-1.amazonaws.com");
  EXPECT_EQ(r.snsEndpointWithSSL(false), "http://sns.eu-central-1.amazonaws.com");
  EXPECT_EQ(r.sqsEndpointWithSSL(true), "https://sqs.eu-central-1.amazonaws.com");
  setenv("AWS_HOST", "http://127.0.0.1:9999", 1);
  // The region was created before the variable was set, so the override is read at each call. Its
  // scheme wins over the SSL argument, and the service becomes a path.
  EXPECT_EQ(r.glacierEndpointWithSSL(true), "http://127.0.0.1:9999/aws/glacier");
  EXPECT_EQ(r.glacierEndpointWithSSL(false), "http://127.0.0.1:9999/aws/glacier");
  EXPECT_EQ(r.snsEndpointWithSSL(true), "http://127.0.0.1:9999/aws/sns");
  EXPECT_EQ(r.sqsEndpointWithSSL(false), "http://127.0.0.1:9999/aws/sqs");
  unsetenv("AWS_HOST");
}

TEST(WasabiRegion, TableAndLookups) {
  std::vector<WasabiRegion> all = WasabiRegion::allRegions();
  // Fatal, because the loop below indexes the four names by all.size().
  ASSERT_EQ(all.size(), 4u);
  const char* names[] = {"us-east-1", "us-east-2", "us-west-1", "eu-central-1"};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].regionName(), names[i]);
    EXPECT_EQ(all[i].displayName(), names[i]);
    EXPECT_EQ(all[i].s3Endpoint().scheme(), "https");
    // The scheme does not matter to the Wasabi table.
    EXPECT_EQ(WasabiRegion::regionWithS3Endpoint(url("sftp://" + all[i].s3Hostname() + "/b")), all[i]);
    EXPECT_FALSE(AWSRegion::regionWithS3Endpoint(url("https://" + all[i].s3Hostname())));
  }
  EXPECT_FALSE(WasabiRegion::usEast1().s3LocationConstraint());
  EXPECT_EQ(WasabiRegion::regionWithLocation(std::string())->regionName(), "us-east-1");
  EXPECT_EQ(WasabiRegion::regionWithLocation("EU-CENTRAL-1")->regionName(), "eu-central-1");
  EXPECT_FALSE(WasabiRegion::regionWithLocation("us-east-1"));
  EXPECT_FALSE(WasabiRegion::regionWithS3Endpoint(url("https://example.com/b")));
}

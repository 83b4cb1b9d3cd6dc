#pragma once
// The program's registration with Amazon and the service's fixed hosts.
//
// The OAuth client identifier is kept in the program's scrambled hex form
// (kivEncodedString; 64 hex characters) and decoded at the moment of use
// with kivDecodedString(); the token request puts Amazon's fixed prefix for
// client identifiers in front of the decoded text. Both belong to the
// application's registration and are compile definitions of the build:
// KIV_AMAZON_DRIVE_CLIENT_ID (none by default, so "") and
// KIV_AMAZON_DRIVE_CLIENT_ID_PREFIX. The client secret is
// EncodedSecrets::amazonDriveClientSecret(). None of them is ever logged.
//
// Stateless; any thread.
#include <string>
#include <string_view>

#ifndef KIV_AMAZON_DRIVE_CLIENT_ID
#define KIV_AMAZON_DRIVE_CLIENT_ID ""
#endif
#ifndef KIV_AMAZON_DRIVE_CLIENT_ID_PREFIX
#define KIV_AMAZON_DRIVE_CLIENT_ID_PREFIX "amzn1.application-oa2-client."
#endif

class AmazonDriveConstants {
 public:
  AmazonDriveConstants() = delete;

  // The scrambled client identifier as stored.
  static std::string clientId() { return KIV_AMAZON_DRIVE_CLIENT_ID; }
  static std::string clientIdPrefix() { return KIV_AMAZON_DRIVE_CLIENT_ID_PREFIX; }

  // Amazon's API host: the OAuth token endpoint ("/auth/o2/token") and the
  // user profile ("/user/profile").
  static constexpr const char* kAPIHost = "api.amazon.com";
  // The Amazon Drive host: the account endpoint
  // ("/drive/v1/account/endpoint").
  static constexpr const char* kDriveHost = "drive.amazonaws.com";

  // Whether the host (compared without regard to case) is one of the
  // service's own, the only hosts that ever see an access token: the two
  // hosts above, any host below "drive.amazonaws.com" (the content
  // service, "content-na.drive.amazonaws.com" and its kind) and the
  // metadata service of a region, "cdws.<region>.amazonaws.com" with a
  // region name such as "us-east-1". Other hosts under "amazonaws.com"
  // (S3 buckets among them) are anybody's and do not count.
  static bool isServiceHost(std::string_view host);
};

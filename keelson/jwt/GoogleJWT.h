#pragma once
// The service-account assertion of Google's JWT-bearer grant (RFC 7523):
// a JSON Web Token signed with RS256 (RSASSA-PKCS1-v1_5 with SHA-256, over
// OpenSSL's EVP interface) from the account's private key in PEM text, and
// its exchange for an access token at the token endpoint
// "https://www.googleapis.com/oauth2/v3/token" (also the assertion's
// audience). "iat" is the date in whole seconds plus 60, "exp" is "iat"
// plus 3500.
//
// Errors are in "GoogleJWTErrorDomain": -1 for a key or signing failure,
// -26 for a refused assertion ("invalid_grant"), otherwise the token
// endpoint's HTTP status; transport failures are the connection's own. The
// exchange follows no redirect: a redirect answer fails with
// ServiceAttempt::refuseRedirects()'s error, since the assertion is a
// credential.
// Neither the key, the assertion, its signature nor the token answer is
// ever logged.
//
// One object serves one grant on one thread.
#include <optional>
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class GoogleJWT {
 public:
  static std::string errorDomain() { return "GoogleJWTErrorDomain"; }
  // The token endpoint the assertion is posted to and addressed to.
  static std::string tokenEndpoint();

  GoogleJWT(std::string scope, std::string emailAddress, std::string privateKeyPEM, Date date);

  // The signed assertion: header.claims.signature, each base64url without
  // padding.
  std::optional<std::string> assertion(Error* error) const;
  // The claim set's JSON text.
  std::string claimSetText() const;
  // Builds the assertion and exchanges it for an access token.
  std::optional<std::string> accessToken(Error* error) const;

 private:
  const std::string scope_;
  const std::string emailAddress_;
  const std::string privateKeyPEM_;
  const Date date_;
};

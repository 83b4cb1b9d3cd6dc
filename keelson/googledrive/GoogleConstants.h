#pragma once
// The program's registration with Google and the service's fixed hosts,
// shared by the Google Drive and Google Cloud Storage clients.
//
// The OAuth client identifier is kept in the program's scrambled hex form
// (kivEncodedString; 146 hex characters) and decoded at each use
// (kivDecodedString). It belongs to the application's registration and is
// supplied with the build as the compile definition
// KIV_GOOGLE_CLIENT_ID_ENCODED; a build without one has none (""). The
// client secret is EncodedSecrets::googleClientSecret(), decoded the same
// way. Neither is ever logged.
//
// Any thread.
#include <optional>
#include <string>
#include <utility>

#ifndef KIV_GOOGLE_CLIENT_ID_ENCODED
#define KIV_GOOGLE_CLIENT_ID_ENCODED ""
#endif

class GoogleConstants {
 public:
  GoogleConstants() = delete;

  // The scrambled client identifier as stored.
  static std::string clientId();
  // The clear client identifier and secret, "" where none is configured or
  // the stored text does not decode; an empty one is logged at warning
  // level ("no OAuth client identifier is configured for Google", or
  // "secret"), so a grant that the service then refuses says why.
  static std::pair<std::string, std::string> decodedClient();

  // Uses this scrambled identifier instead of the build's (nothing: the
  // build's again). For tests only.
  static void setClientIdForTesting(std::optional<std::string> encodedClientId);

  // The host of the Drive and Cloud Storage interfaces (and of the
  // service-account token endpoint).
  static constexpr const char* kAPIHost = "www.googleapis.com";
  // The host of the OAuth refresh-token grant ("/o/oauth2/token").
  static constexpr const char* kOAuthTokenHost = "accounts.google.com";
};

#pragma once
// The program's registration with Google and the service's fixed hosts,
// shared by the Google Drive and Google Cloud Storage clients.
//
// The OAuth client identifier is kept in the program's scrambled hex form
// and decoded at each use (kivDecodedString); its value is configuration of
// the build (KIV_GOOGLE_CLIENT_ID_ENCODED). The client secret is
// EncodedSecrets::googleClientSecret(), decoded the same way. Neither is
// ever logged.
//
// Stateless; any thread.
#include <string>

#ifndef KIV_GOOGLE_CLIENT_ID_ENCODED
// A placeholder registration; a release build supplies its own.
#define KIV_GOOGLE_CLIENT_ID_ENCODED \
  "05050505050505050505050502403e4b38413e3a4349454136383a3d4441393a470336454548033c44443c413a4a483a47384443493a434903384442"
#endif

class GoogleConstants {
 public:
  GoogleConstants() = delete;

  // The scrambled client identifier as stored.
  static std::string clientId() { return KIV_GOOGLE_CLIENT_ID_ENCODED; }
  // The clear client identifier and secret ("" when none is configured or
  // the stored text does not decode).
  static std::string decodedClientId();
  static std::string decodedClientSecret();

  // The host of the Drive and Cloud Storage interfaces (and of the
  // service-account token endpoint).
  static constexpr const char* kAPIHost = "www.googleapis.com";
  // The host of the OAuth refresh-token grant ("/o/oauth2/token").
  static constexpr const char* kOAuthTokenHost = "accounts.google.com";
};

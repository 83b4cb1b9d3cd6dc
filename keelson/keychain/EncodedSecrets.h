#pragma once
// The OAuth client secrets of the drive services, in the program's
// scrambled hex form (lowercase hexadecimal; the caller turns a value into
// the secret with kivDecodedString()).
//
// The values belong to the application's registration with each service
// and are not part of the source: they are read, at each call, from the
// settings file kDefaultPath (a JSON object with the keys
// "amazonDriveClientSecret", "googleClientSecret", "dropboxClientSecret" and
// "msGraphClientSecret"). The file is trusted only when it is a regular file
// (not a link) owned by root that group and others cannot write. A missing
// file or key gives "" (no secret configured); a refused or damaged file, or
// a value that is not lowercase hex text, is logged at error level, without
// the value, and gives "" too.
//
// Thread-safe.
#include <optional>
#include <string>

#ifndef KIV_ENCODED_SECRETS_PATH
#define KIV_ENCODED_SECRETS_PATH "/etc/kiv/encoded_secrets.json"
#endif

class EncodedSecrets {
 public:
  EncodedSecrets() = delete;

  static constexpr const char* kDefaultPath = KIV_ENCODED_SECRETS_PATH;

  // Client secret of the Amazon Drive token request (128 hex characters).
  static std::string amazonDriveClientSecret();
  // Client secret of the Google Drive and Google Cloud Storage token
  // requests (48 hex characters).
  static std::string googleClientSecret();
  // Client secret for Dropbox (30 hex characters).
  static std::string dropboxClientSecret();
  // Client secret of the Microsoft Graph token request (46 hex characters).
  static std::string msGraphClientSecret();

  // Reads the settings from this file instead (nothing: kDefaultPath). For
  // tests only.
  static void setPathForTesting(std::optional<std::string> path);
};

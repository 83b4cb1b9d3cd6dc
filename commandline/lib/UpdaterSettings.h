#pragma once
// The settings of the install, fixed when the programs are built
// (commandline/CMakeLists.txt): the update feed's base URL and the public
// key that application bundles must be signed with.
//
// A test may replace them through the environment variables
// "KIV_TEST_UPDATE_ENDPOINT" (a base URL) and
// "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE" (a PEM file), read with
// secure_getenv, so a set-user-ID run always uses the built-in values.
#include <string>

class UpdaterSettings {
 public:
  UpdaterSettings() = delete;

  static std::string updateEndpoint();
  // The PEM text of the public key; empty when none is configured.
  static std::string codeSigningPublicKeyPEM();
};

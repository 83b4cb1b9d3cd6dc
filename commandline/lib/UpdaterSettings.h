#pragma once
// The settings of the install, fixed when the programs are built
// (commandline/CMakeLists.txt): the update feed's base URL and the public
// key that application bundles must be signed with.
//
// A test may replace them through the hooks "KIV_TEST_UPDATE_ENDPOINT" (a
// base URL) and "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE" (a PEM file) of the
// root-owned test hooks file (TestHooks), never through the environment.
#include <string>

class UpdaterSettings {
 public:
  UpdaterSettings() = delete;

  static std::string updateEndpoint();
  // The PEM text of the public key; empty when none is configured.
  static std::string codeSigningPublicKeyPEM();
};

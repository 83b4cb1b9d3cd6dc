#pragma once
// The settings of the install, fixed when the programs are built
// (commandline/CMakeLists.txt): the update feed's base URL and the public
// key that application bundles must be signed with; and the bounds of its
// waits: each tool run (Task) and the wait for the install lock
// (InstallLock).
//
// A test may replace them through the hooks "KIV_TEST_UPDATE_ENDPOINT" (a
// base URL), "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE" (a PEM file),
// "KIV_TEST_TOOL_TIME_LIMIT_SECONDS" and "KIV_TEST_INSTALL_LOCK_WAIT_SECONDS"
// (whole seconds, 1 to 86400) of the root-owned test hooks file (TestHooks),
// never through the environment.
#include <string>

class UpdaterSettings {
 public:
  UpdaterSettings() = delete;

  static std::string updateEndpoint();
  // The PEM text of the public key; empty when none is configured.
  static std::string codeSigningPublicKeyPEM();
  static int toolTimeLimitSeconds();
  static int installLockWaitSeconds();
};

#pragma once
// Test settings of the programs that run as root (kiv_updater,
// kiv_mover). They never come from the environment, which any caller
// chooses: only from the file "/etc/kiv/test_hooks.json", a JSON object
// whose keys are the hook names below and whose values are strings, e.g.
//
//   {"KIV_TEST_UPDATE_ENDPOINT": "https://127.0.0.1:8443",
//    "KIV_TEST_CA_FILE": "/etc/kiv/test-ca.pem"}
//
// The file is read only when it is a regular file (not a link), owned by
// root and not writable by group or others, in folders that up to "/" are
// all real folders owned by root and not writable by group or others (the
// folder-chain rule of HelperPermissions). Otherwise there are no hooks,
// and the programs use their built-in settings; when the file exists but
// fails the rule, the log says why. Other keys, and values that are not
// strings, are ignored.
//
// - "KIV_TEST_UPDATE_ENDPOINT": the update feed's base URL;
// - "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE": a PEM public key file;
// - "KIV_TEST_CA_FILE": certificates added to the system's CA store;
// - "KIV_TEST_CONNECT_TO": libcurl connect-to entries
//   ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", separated by commas or
//   white space);
// - "KIV_TEST_TOOL_TIME_LIMIT_SECONDS": the time bound of each tool run;
// - "KIV_TEST_INSTALL_LOCK_WAIT_SECONDS": how long a run waits for the
//   install lock.
//
// The file is read once per process, at the first question. Thread-safe.
#include <map>
#include <optional>
#include <string>

class TestHooks {
 public:
  TestHooks() = delete;

  static constexpr const char* kPath = "/etc/kiv/test_hooks.json";
  static constexpr const char* kUpdateEndpoint = "KIV_TEST_UPDATE_ENDPOINT";
  static constexpr const char* kCodeSigningPublicKeyFile = "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE";
  static constexpr const char* kCAFile = "KIV_TEST_CA_FILE";
  static constexpr const char* kConnectTo = "KIV_TEST_CONNECT_TO";
  static constexpr const char* kToolTimeLimitSeconds = "KIV_TEST_TOOL_TIME_LIMIT_SECONDS";
  static constexpr const char* kInstallLockWaitSeconds = "KIV_TEST_INSTALL_LOCK_WAIT_SECONDS";
  // Largest hooks file read (bytes).
  static constexpr size_t kMaxFileSize = 64 * 1024;

  // The non-empty value of the hook `name`, or none.
  static std::optional<std::string> value(const char* name);

  // For programs that use the library in process (fuzzers, benchmarks):
  // these hooks instead of the file's. The root programs never call it.
  static void replaceInThisProcess(std::map<std::string, std::string> hooks);

  // The hooks of the file at `path` under the rule above (empty when it
  // fails the rule or does not exist).
  static std::map<std::string, std::string> readFile(const std::string& path);
};

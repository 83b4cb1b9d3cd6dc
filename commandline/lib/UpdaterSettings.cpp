#include "commandline/lib/UpdaterSettings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "keelson/shared/Log.h"

#if __has_include("UpdaterBuildSettings.h")
#include "UpdaterBuildSettings.h"
#else
namespace UpdaterBuildSettings {
inline constexpr const char kUpdateEndpoint[] = "https://www.pallwicksoftware.com";
inline constexpr const char kCodeSigningPublicKeyPEM[] = "";
}  // namespace UpdaterBuildSettings
#endif

std::string UpdaterSettings::updateEndpoint() {
  const char* test = secure_getenv("KIV_TEST_UPDATE_ENDPOINT");
  return test && *test ? std::string(test) : std::string(UpdaterBuildSettings::kUpdateEndpoint);
}

std::string UpdaterSettings::codeSigningPublicKeyPEM() {
  const char* test = secure_getenv("KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE");
  if (test && *test) {
    std::ifstream in(test);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) VTLogError("cannot read the code-signing key %s", test);
    return text.str();
  }
  return UpdaterBuildSettings::kCodeSigningPublicKeyPEM;
}

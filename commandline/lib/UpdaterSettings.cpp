#include "commandline/lib/UpdaterSettings.h"

#include <fstream>
#include <sstream>

#include "commandline/lib/TestHooks.h"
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
  return TestHooks::value(TestHooks::kUpdateEndpoint).value_or(UpdaterBuildSettings::kUpdateEndpoint);
}

std::string UpdaterSettings::codeSigningPublicKeyPEM() {
  if (std::optional<std::string> test = TestHooks::value(TestHooks::kCodeSigningPublicKeyFile)) {
    std::ifstream in(*test);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) VTLogError("cannot read the code-signing key %@", *test);
    return text.str();
  }
  return UpdaterBuildSettings::kCodeSigningPublicKeyPEM;
}

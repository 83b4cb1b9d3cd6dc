#include "commandline/lib/UpdaterSettings.h"

#include "commandline/lib/RootOnlyFile.h"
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

namespace {

// A PEM public key is a few hundred bytes.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

}  // namespace

std::string UpdaterSettings::updateEndpoint() {
  return TestHooks::value(TestHooks::kUpdateEndpoint).value_or(UpdaterBuildSettings::kUpdateEndpoint);
}

std::string UpdaterSettings::codeSigningPublicKeyPEM() {
  if (std::optional<std::string> test = TestHooks::value(TestHooks::kCodeSigningPublicKeyFile)) {
    Error error;
    std::optional<std::string> text =
        RootOnlyFile::readRegularFile(*test, kMaxKeyFileSize, "cannot read the code-signing key", nullptr, &error);
    if (!text) VTLogError("%@", error.description());
    return text.value_or("");
  }
  return UpdaterBuildSettings::kCodeSigningPublicKeyPEM;
}

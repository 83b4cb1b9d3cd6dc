/*
 * Picks each setting when it is asked for: the test hook if TestHooks has one, else the built-in
 * value or the default of the class concerned. Nothing is kept here, so each call asks TestHooks
 * again. Numbers go through secondsSetting, which falls back to the default when the hook's text
 * is unusable.
 */
#include "commandline/lib/UpdaterSettings.h"

#include <cstdlib>

#include "commandline/lib/InstallLock.h"
#include "commandline/lib/RootOnlyFile.h"
#include "commandline/lib/Task.h"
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
constexpr long kMaxSeconds = 86400;

// The whole number of seconds of the hook `name`, or `byDefault`.
int secondsSetting(const char* name, int byDefault) {
  std::optional<std::string> text = TestHooks::value(name);
  if (!text) return byDefault;
  char* end = nullptr;
  long seconds = strtol(text->c_str(), &end, 10);
  // "30s" fails because end stops at the s; a number too large for long comes back as LONG_MAX and
  // fails the range test.
  if (end == text->c_str() || *end != 0 || seconds < 1 || seconds > kMaxSeconds) {
    VTLogWarn("ignoring the test hook %s: %@ is no number of seconds from 1 to %ld", name, *text, kMaxSeconds);
    return byDefault;
  }
  return static_cast<int>(seconds);
}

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
    // A hook whose file cannot be read yields an empty text, not the built-in key.
    return text.value_or("");
  }
  return UpdaterBuildSettings::kCodeSigningPublicKeyPEM;
}

int UpdaterSettings::toolTimeLimitSeconds() {
  return secondsSetting(TestHooks::kToolTimeLimitSeconds, Task::kDefaultTimeLimitSeconds);
}

int UpdaterSettings::installLockWaitSeconds() {
  return secondsSetting(TestHooks::kInstallLockWaitSeconds, InstallLock::kDefaultWaitSeconds);
}

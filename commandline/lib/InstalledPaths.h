#pragma once
// The fixed locations of the installed application and the bundle
// identifiers that kiv_updater and kiv_mover work with. The bundle layout
// is kept literally.
#include <string>

namespace InstalledPaths {

inline constexpr const char* kAppBundle = "/Applications/Kiv.app";
// Where earlier versions kept the previous bundle during an install; an
// install removes one that is left there.
inline constexpr const char* kOldAppBundle = "/Applications/Kiv.app.old";
inline constexpr const char* kApplicationsFolder = "/Applications";
inline constexpr const char* kAppBundleName = "Kiv.app";

inline constexpr const char* kAppExe = "/Applications/Kiv.app/Contents/MacOS/Kiv";
inline constexpr const char* kAgentExe =
    "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Agent.app/Contents/MacOS/Kiv Agent";
inline constexpr const char* kAppInfoPlist = "/Applications/Kiv.app/Contents/Info.plist";

// Helpers that run set-user-ID root.
inline constexpr const char* kUpdater =
    "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Agent.app/Contents/Resources/kiv_updater";
inline constexpr const char* kCommitter =
    "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Agent.app/Contents/Resources/kivcommitter";
inline constexpr const char* kRetriever = "/Applications/Kiv.app/Contents/Resources/retriever";
inline constexpr const char* kGlacierRestorer =
    "/Applications/Kiv.app/Contents/Resources/kivglacierrestorer";
inline constexpr const char* kS3GlacierRestorer =
    "/Applications/Kiv.app/Contents/Resources/kivs3glacierrestorer";

// The part of an installed path below the bundle
// ("Contents/Resources/retriever" for kRetriever).
inline std::string inAppBundle(const char* installedPath) {
  return std::string(installedPath).substr(std::char_traits<char>::length(kAppBundle) + 1);
}

inline constexpr const char* kAppBundleIdentifier = "com.pallwicksoftware.Kiv";
inline constexpr const char* kAgentBundleIdentifier = "com.pallwicksoftware.KivAgent";

}  // namespace InstalledPaths

#pragma once
// The update feed check: reads the RSS feed at the update endpoint
// followed by "/download/kiv5.xml" and takes from it the archive URL and
// version of its (last) enclosure and the release-notes link.
//
// The feed is fetched over https only (SecureFetch) and parsed without
// network access, DTD loading or entity substitution.
//
// One thread; the object only holds the check's results.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class KivUpdate {
 public:
  static const char* errorDomain() { return "KivUpdateErrorDomain"; }
  static constexpr int kFeedVersion = 5;

  // Runs the check against the configured endpoint; null with the error
  // when it fails.
  static std::unique_ptr<KivUpdate> create(Error* error);
  // The same against the given endpoint and own version.
  static std::unique_ptr<KivUpdate> create(const std::string& endpoint, const std::optional<std::string>& ownVersion,
                                           Error* error);

  bool updateAvailable() const { return updateAvailable_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<URL>& kivZipURL() const { return kivZipURL_; }
  const std::optional<URL>& releaseNotesURL() const { return releaseNotesURL_; }

  // CFBundleVersion of the installed application ("/Applications/Kiv.app"),
  // the version an update must be newer than; nothing without one.
  static std::optional<std::string> installedVersion();
  // CFBundleVersion of the bundle at `bundlePath`.
  static std::optional<std::string> bundleVersion(const std::string& bundlePath);

  // True when `theirs` is newer than `mine`, both split at "." and compared
  // component by component as numbers. Every component must be 1 to 9
  // digits and nothing else (no sign, blank or letter), at most 32 of them;
  // when either version is not of that form the answer is false. No
  // `mine` (nothing installed) counts as the empty list.
  static bool isNewerVersion(const std::string& theirs, const std::optional<std::string>& mine);

  // The order of two bundle versions ("CFBundleVersion"), which decides an
  // install: negative when `a` is older than `b`, 0 for the same release,
  // positive when newer. A bundle version is a plain dotted number, of the
  // form isNewerVersion accepts (digits between single dots, 1 to 9 digits a
  // component, at most 32 components); missing components count as 0, so
  // "5.9.0" is the same release as "5.9". Nothing when either is not of
  // that form.
  static std::optional<int> compareBundleVersions(const std::string& a, const std::string& b);
  // The bundle at `bundlePath` against the installed one: as above, and 1
  // when nothing is installed. Nothing, with `problem` naming both versions,
  // when the bundle's version or the installed one's (where a bundle is
  // installed) is missing or not a plain dotted number.
  static std::optional<int> compareWithInstalled(const std::string& bundlePath, std::string* problem);

 private:
  KivUpdate() = default;
  bool checkForUpdate(const std::string& endpoint, const std::optional<std::string>& ownVersion, Error* error);

  bool updateAvailable_ = false;
  std::optional<std::string> appVersion_;
  std::optional<URL> kivZipURL_;
  std::optional<URL> releaseNotesURL_;
};

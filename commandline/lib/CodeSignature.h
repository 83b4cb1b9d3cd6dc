#pragma once
// The code-signature check of application bundles: a bundle is validly
// signed when its manifest (BundleManifest) carries a valid signature of
// the configured public key (Ed25519, or RSA of at least 2048 bits with
// SHA-256 and PKCS #1 v1.5 padding), names the expected bundle identifier,
// and lists exactly the entries the bundle holds:
// - no entry more or less, each of the same type;
// - a file of the same size and SHA-256, a link with the same target;
// - the same permission bits, except that group and other write bits are
//   not compared (every install removes them);
// - no set-user-ID or set-group-ID bit, in the bundle or in the manifest,
//   except on the regular files the caller names as the helpers the
//   install makes set-user-ID root: each of those the bundle holds must
//   have mode 04755 exactly (its signed permission bits are not compared);
// - no link that leads out of the bundle, directly or through other links.
// Names, types, modes, sizes and targets are compared before any file is
// read, and each file is read only up to its signed size.
//
// Errors: "CodeSignatureErrorDomain" -1 with a text naming the bundle and
// the first difference found, or the file system's error. Stateless; any
// thread.
#include <set>
#include <string>

#include "keelson/shared/Error.h"

class CodeSignature {
 public:
  CodeSignature() = delete;

  static const char* errorDomain() { return "CodeSignatureErrorDomain"; }

  // Checks the bundle at `bundlePath` (a folder, not a link) against
  // `publicKeyPEM` (empty: no key configured, which fails every check).
  static bool verifyBundle(const std::string& bundlePath, const std::string& expectedIdentifier,
                           const std::string& publicKeyPEM, Error* error);
  // The same for a bundle whose helpers at `setUIDPaths` (relative to the
  // bundle, as the manifest names them) have been made set-user-ID root.
  static bool verifyBundle(const std::string& bundlePath, const std::string& expectedIdentifier,
                           const std::string& publicKeyPEM, const std::set<std::string>& setUIDPaths,
                           Error* error);

  // Writes the manifest of the bundle as it is now and its signature with
  // `privateKeyPEM` into Contents/_CodeSignature (for builds and tests).
  static bool signBundle(const std::string& bundlePath, const std::string& identifier,
                         const std::string& privateKeyPEM, Error* error);
};

/*
 * Decides whether a bundle on disk is the one a configured key signed, and makes such signatures.
 * Checking reads the manifest and its signature into memory once, proves the signature over those
 * bytes, then holds two scans of the folder against the parsed manifest: a cheap one without file
 * hashes, then one with them. Signing scans the folder, serializes the entries and signs that
 * text. Both directions choose the digest through one function, so they accept the same kinds of
 * key. No state is kept between calls, and a check ends at the first problem it meets.
 */
#include "commandline/lib/CodeSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "commandline/lib/BundleManifest.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// Bounds what is read before anything is verified. An RSA signature is as long as its modulus
// (2048 bits give 256 bytes) and an Ed25519 one has 64 bytes, so this leaves ample room.
constexpr uint64_t kMaxSignatureSize = 4096;
constexpr int kMinRSABits = 2048;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Error signatureError(const char* format, const std::string& a, const std::string& b = "",
                     const std::string& c = "") {
  return Error::make(CodeSignature::errorDomain(), -1, format, a, b, c);
}

// A regular file below `bundle`, opened without following a link at any
// level inside the bundle; nothing when it is missing.
std::optional<std::string> readSignatureFile(const std::string& bundle, const std::string& name,
                                             uint64_t maxSize, Error* error) {
  std::string relative = std::string(BundleManifest::kSignatureFolder) + "/" + name;
  int fd = open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  size_t start = 0;
  // O_NOFOLLOW guards only the last component of a path, so the path is opened one component at a
  // time, each relative to the folder just opened. With "Contents/_CodeSignature/x" the first
  // slash is at 8, giving "Contents" and start 9; the next is at 23, giving "_CodeSignature" and
  // start 24; then "x" is the last. A failed open leaves fd negative and ends the loop.
  while (fd >= 0) {
    size_t slash = relative.find('/', start);
    bool last = slash == std::string::npos;
    std::string component = relative.substr(start, last ? std::string::npos : slash - start);
    // O_NONBLOCK keeps the open from hanging when a FIFO stands in the file's place; the S_ISREG
    // test below then refuses it.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = openat(fd, component.c_str(), flags);
    // close() may change errno, and the message below must give the reason openat failed.
    int e = errno;
    close(fd);
    fd = next;
    errno = e;
    if (last) break;
    start = slash + 1;
  }
  if (fd < 0) {
    setError(error, signatureError("%@ is not signed: %@ cannot be opened (%s)", bundle, relative, strerror(errno)));
    return std::nullopt;
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the file checked is the file read. The size
  // limit also has to hold before the buffer is allocated from st_size.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxSize) {
    close(fd);
    setError(error, signatureError("%@ is not signed: %@ is not a regular file of at most %@ bytes", bundle,
                                   relative, std::to_string(maxSize)));
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // Reads no more than the size seen by fstat, even if the file grows meanwhile. A read that fails
  // or ends early gives a shorter string, not an error, and the signature check then judges the
  // bytes that were read.
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  return bytes;
}

// The digest for the key's kind, or false for a kind that is not accepted.
bool digestForKey(EVP_PKEY* key, const EVP_MD** md) {
  // Ed25519 hashes the message itself, and OpenSSL wants a null digest for it; a null `md` is
  // therefore a valid result, and only the return value tells whether the key is accepted. An RSA
  // key of 1024 bits is refused, one of 2048 accepted.
  switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_ED25519:
      *md = nullptr;
      return true;
    case EVP_PKEY_RSA:
      *md = EVP_sha256();
      return EVP_PKEY_get_bits(key) >= kMinRSABits;
    default:
      return false;
  }
}

bool signatureMatches(const std::string& manifest, const std::string& signature, const std::string& publicKeyPEM,
                      const std::string& bundle, Error* error) {
  // A missing key is a failure of its own, so an unconfigured program refuses bundles instead of
  // skipping the check.
  if (publicKeyPEM.empty()) {
    setError(error, signatureError("cannot check the signature of %@: no code-signing key is configured", bundle));
    return false;
  }
  // The memory BIO reads straight from the string without copying it, so the string must outlive
  // the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())),
                                                BIO_free);
  PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  const EVP_MD* md = nullptr;
  if (!key || !digestForKey(key.get(), &md)) {
    setError(error, signatureError("cannot check the signature of %@: the configured code-signing key is unusable", bundle));
    return false;
  }
  MDContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The one-shot EVP_DigestVerify is needed because Ed25519 has no update and final steps. Results
  // are compared with 1 because OpenSSL also reports errors as negative values, which would count
  // as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
  if (!ok) setError(error, signatureError("the code signature of %@ is not valid", bundle));
  return ok;
}

bool hasSetIDBit(mode_t mode) { return (mode & (S_ISUID | S_ISGID)) != 0; }

// The value is 07755. A file signed as 0664 and installed as 0644 counts as equal, since both mask
// to 0644, while 0755 against 0644 is a difference.
constexpr mode_t kComparedModeBits = 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);

// The mode the install gives a helper that runs as root
// (HelperPermissions::setStickyBitAndRootOwnershipOnExe).
constexpr mode_t kSetUIDHelperMode = 04755;

// True when the scanned entries are exactly the signed ones (their
// SHA-256 compared only when `compareHashes`), the regular files named by
// `setUIDPaths` with the set-user-ID helper mode, no other entry with a
// set-user-ID or set-group-ID bit.
bool sameEntries(const std::vector<BundleEntry>& actual, const BundleManifestContents& contents, bool compareHashes,
                 const std::set<std::string>& setUIDPaths, const std::string& bundlePath, Error* error) {
  // Counts the scanned entries found in the manifest. Every extra entry returns early, so a count
  // below the manifest's size means something is missing; this holds only while each path occurs
  // once in `actual`.
  size_t listed = 0;
  for (const BundleEntry& entry : actual) {
    auto it = contents.entries.find(entry.path);
    if (it == contents.entries.end()) {
      setError(error, signatureError("%@: %@ is not part of the signed bundle", bundlePath, entry.path));
      return false;
    }
    const BundleEntry& signedEntry = it->second;
    ++listed;
    // A path named by the caller gets the exception only if it is a regular file both on disk and
    // in the manifest; a link or folder there falls under the ordinary rules. A named path that
    // exists in neither is no error.
    const bool setUID = entry.type == 'f' && signedEntry.type == 'f' && setUIDPaths.count(entry.path) != 0;
    // The manifest can never grant such a bit, not even for a named helper: the permission comes
    // from `setUIDPaths` alone.
    if (hasSetIDBit(signedEntry.mode) || (!setUID && hasSetIDBit(entry.mode))) {
      setError(error, signatureError("%@: %@ has a set-user-ID or set-group-ID bit", bundlePath, entry.path));
      return false;
    }
    // All twelve mode bits count here, unlike for other entries: 04755 passes, while 0755, 04775
    // and 06755 fail.
    if (setUID && (entry.mode & 07777) != kSetUIDHelperMode) {
      setError(error, signatureError("%@: %@ is not set-user-ID root as the install makes it", bundlePath, entry.path));
      return false;
    }
    bool same = entry.type == signedEntry.type;
    // The permission bits of a link have no effect on Linux, so only its target is compared; a
    // helper's mode was settled above.
    if (same && entry.type != 'l' && !setUID) {
      same = (entry.mode & kComparedModeBits) == (signedEntry.mode & kComparedModeBits);
    }
    if (same && entry.type == 'f') same = entry.size == signedEntry.size;
    if (same && entry.type == 'f' && compareHashes) same = entry.sha256 == signedEntry.sha256;
    if (same && entry.type == 'l') same = entry.target == signedEntry.target;
    if (!same) {
      setError(error, signatureError("%@: %@ differs from the signed bundle", bundlePath, entry.path));
      return false;
    }
  }
  // The set of present paths is built only on a mismatch, to name the missing entry in the error.
  if (listed != contents.entries.size()) {
    std::set<std::string> present;
    for (const BundleEntry& entry : actual) present.insert(entry.path);
    for (const auto& [path, entry] : contents.entries) {
      if (!present.count(path)) {
        setError(error, signatureError("%@: %@ of the signed bundle is missing", bundlePath, path));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool CodeSignature::verifyBundle(const std::string& bundlePath, const std::string& expectedIdentifier,
                                 const std::string& publicKeyPEM, Error* error) {
  // With no helpers named, any set-user-ID or set-group-ID bit fails the check.
  return verifyBundle(bundlePath, expectedIdentifier, publicKeyPEM, {}, error);
}

bool CodeSignature::verifyBundle(const std::string& bundlePath, const std::string& expectedIdentifier,
                                 const std::string& publicKeyPEM, const std::set<std::string>& setUIDPaths,
                                 Error* error) {
  std::optional<std::string> manifest =
      readSignatureFile(bundlePath, BundleManifest::kManifestName, BundleManifest::kMaxManifestSize, error);
  if (!manifest) return false;
  std::optional<std::string> signature =
      readSignatureFile(bundlePath, BundleManifest::kSignatureName, kMaxSignatureSize, error);
  if (!signature) return false;
  // Nothing of the manifest is looked at before its signature holds.
  if (!signatureMatches(*manifest, *signature, publicKeyPEM, bundlePath, error)) return false;
  std::optional<BundleManifestContents> contents = BundleManifest::parse(*manifest, error);
  if (!contents) return false;
  // A valid signature shows only that the key signed some bundle; this stops another program's
  // properly signed bundle from passing for the expected one.
  if (contents->identifier != expectedIdentifier) {
    setError(error, signatureError("%@ is signed as %@, not as %@", bundlePath, contents->identifier, expectedIdentifier));
    return false;
  }
  // Names, types, modes, sizes and targets first, without reading a file;
  // then only files of their signed sizes are read, each no further.
  BundleManifest::ScanOptions sizesOnly;
  sizesOnly.hashFiles = false;
  std::optional<std::vector<BundleEntry>> actual = BundleManifest::scan(bundlePath, sizesOnly, error);
  if (!actual || !sameEntries(*actual, *contents, false, setUIDPaths, bundlePath, error)) return false;
  // Works on the manifest's links, which the comparison just above has shown to be the links on
  // disk, so it must come after it.
  if (!BundleManifest::linksStayInside(*contents, error)) {
    if (error) error->setEntry(Error::kLocalizedDescriptionKey, bundlePath + ": " + error->description());
    return false;
  }
  BundleManifest::ScanOptions hashes;
  // Points into `contents`, which must stay alive and unchanged until the scan below returns.
  hashes.expected = &*contents;
  // A full new scan, so names, types, modes and sizes are compared again with the hashes, and a
  // change since the first pass is noticed.
  actual = BundleManifest::scan(bundlePath, hashes, error);
  if (!actual || !sameEntries(*actual, *contents, true, setUIDPaths, bundlePath, error)) return false;
  VTLogDebug("code signature of %@ (%@) is valid", bundlePath, expectedIdentifier);
  return true;
}

bool CodeSignature::signBundle(const std::string& bundlePath, const std::string& identifier,
                               const std::string& privateKeyPEM, Error* error) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())), BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  const EVP_MD* md = nullptr;
  if (!key || !digestForKey(key.get(), &md)) {
    setError(error, signatureError("cannot sign %@: the key is not an Ed25519 or RSA (2048 bits or more) private key",
                                   bundlePath));
    return false;
  }
  std::string folder = bundlePath + "/" + BundleManifest::kSignatureFolder;
  // An existing folder is fine, so a bundle can be signed again. It is made before the scan, so
  // that the tree scanned already has the folder, as it will when it is verified.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    setError(error, Error::make(kUnixErrorDomain, errno, "mkdir(%@): %s", folder, strerror(errno)));
    return false;
  }
  std::optional<std::vector<BundleEntry>> entries = BundleManifest::scan(bundlePath, error);
  if (!entries) return false;
  // sameEntries refuses a manifest with such a bit, so the signature would be useless. Helpers are
  // signed with plain modes and get the bit at install.
  for (const BundleEntry& entry : *entries) {
    if (hasSetIDBit(entry.mode)) {
      setError(error, signatureError("cannot sign %@: %@ has a set-user-ID or set-group-ID bit", bundlePath, entry.path));
      return false;
    }
  }
  std::string manifest = BundleManifest::serialize(identifier, *entries);
  MDContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  // The call with a null buffer signs nothing and only asks for the greatest signature length; the
  // second call writes the signature and sets the real length, to which the string is then cut.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1) {
    setError(error, signatureError("cannot sign %@", bundlePath));
    return false;
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) != 1) {
    setError(error, signatureError("cannot sign %@", bundlePath));
    return false;
  }
  signature.resize(length);
  for (const auto& [name, bytes] : {std::pair<std::string, const std::string*>{BundleManifest::kManifestName, &manifest},
                                    std::pair<std::string, const std::string*>{BundleManifest::kSignatureName, &signature}}) {
    std::string path = folder + "/" + name;
    // Replaces the content of an earlier signing, but fails if a link stands at the file's name
    // instead of writing through it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
    int e = errno;
    if (fd >= 0) close(fd);
    if (!ok) {
      setError(error, Error::make(kUnixErrorDomain, e, "failed to write %@: %s", path, strerror(e)));
      return false;
    }
  }
  return true;
}

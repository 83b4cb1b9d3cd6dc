/*
 * Creates a throwaway certificate authority in a fresh temporary folder and issues P-256 server
 * certificates signed by it, all as PEM files. The constructor writes the authority's own
 * certificate and key, and leafFor reads both back from disk whenever it has to sign a new leaf.
 * Issued leaves are remembered by their list of names under a lock, so a repeated request gets the
 * same files. The destructor removes the folder, so the paths handed out are good only while the
 * object lives. A failed step is not reported to the caller: it prints a message and aborts the
 * process.
 */
#include "keelson/http/support/TestCA.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

// Adds the oldest entry of OpenSSL's error queue when there is one; after a plain file error the
// queue may be empty and `what` stands alone. Because it never returns, callers use their pointers
// after the check without an else branch.
[[noreturn]] void fail(const std::string& what) {
  std::string message = "test CA: " + what;
  if (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    message += std::string(": ") + text;
  }
  fprintf(stderr, "%s\n", message.c_str());
  abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

// Adds one v3 extension written in OpenSSL's configuration syntax.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what computed values need: "hash" digests the public key of `cert`, and
  // "keyid:always" takes the key identifier from `issuer`.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one must still be freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, named `commonName`, signed by `issuerKey` (with
// `issuer`'s name; itself when null). Extensions are added by the caller
// before signing through `extend`.
template <typename Extend>
Cert newCertificate(EVP_PKEY* key, const std::string& commonName, long serial, X509* issuer,
                    EVP_PKEY* issuerKey, long days, Extend&& extend) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both times are offsets in seconds from now. Starting an hour back tolerates a verifier whose
  // clock is slightly behind; 30 days gives an end 2,592,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kiv tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so for a self-signed certificate this must come after both entries are
  // added.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Runs after the public key is set, since "hash" reads it, and before signing, since the
  // signature covers the extensions.
  extend(cert.get(), issuer ? issuer : cert.get());
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

// `write` must return 1 for success, as the PEM writers do.
void writeFile(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) fail("cannot write " + path);
  // Narrows access to the owner before any content is written.
  fchmod(fileno(f), 0600);
  int ok = write(f);
  // fclose comes first in the condition, so the file is closed even when `write` failed, and
  // errors in flushing buffered data are caught too.
  if (fclose(f) != 0 || ok != 1) fail("cannot write " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  writeFile(path, [key](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void writeCertificates(const std::string& path, X509* cert, X509* issuer) {
  writeFile(path, [cert, issuer](FILE* f) {
    if (PEM_write_X509(f, cert) != 1) return 0;
    return issuer ? PEM_write_X509(f, issuer) : 1;
  });
}

Cert readCertificate(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) fail("cannot read " + path);
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!cert) fail("cannot read " + path);
  return cert;
}

Key readKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) fail("cannot read " + path);
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!key) fail("cannot read " + path);
  return key;
}

bool isIPAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCA& TestCA::shared() {
  static TestCA ca;
  return ca;
}

TestCA::TestCA() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-test-ca-XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` then holds the real path, whose last six
  // characters also end the CA's name.
  if (!mkdtemp(pattern.data())) fail("mkdtemp " + pattern);
  folder_ = pattern;
  certificateFile_ = folder_ + "/ca.pem";
  keyFile_ = folder_ + "/ca-key.pem";

  Key key = newKey();
  // Each CA has a name of its own, so that another one's certificates never
  // look like this one's.
  const std::string name = "Kiv test CA " + folder_.substr(folder_.size() - 6);
  Cert cert = newCertificate(key.get(), name, 1, nullptr, key.get(), 30,
                             [](X509* c, X509* issuer) {
                               addExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
                               addExtension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
                               addExtension(c, issuer, NID_subject_key_identifier, "hash");
                             });
  writeKey(keyFile_, key.get());
  writeCertificates(certificateFile_, cert.get(), nullptr);
}

TestCA::~TestCA() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

TestCA::Leaf TestCA::leafFor(const std::vector<std::string>& names) {
  if (names.empty()) fail("a leaf certificate needs at least one name");
  // Held until the leaf is recorded, so concurrent requests for the same names cannot issue two
  // leaves, and each serial is used once.
  std::lock_guard<std::mutex> guard(lock_);
  auto it = leaves_.find(names);
  if (it != leaves_.end()) return it->second;

  std::string altNames;
  for (const std::string& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIPAddress(name) ? "IP:" : "DNS:") + name;
  }
  Cert caCert = readCertificate(certificateFile_);
  Key caKey = readKey(keyFile_);
  Key key = newKey();
  const long serial = nextSerial_++;
  Cert cert = newCertificate(key.get(), names.front(), serial, caCert.get(), caKey.get(), 30,
                             [&altNames](X509* c, X509* issuer) {
                               addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
                               addExtension(c, issuer, NID_key_usage, "critical,digitalSignature");
                               addExtension(c, issuer, NID_ext_key_usage, "serverAuth");
                               addExtension(c, issuer, NID_subject_key_identifier, "hash");
                               addExtension(c, issuer, NID_authority_key_identifier, "keyid:always");
                               addExtension(c, issuer, NID_subject_alt_name, altNames);
                             });
  Leaf leaf;
  // The serial keeps file names apart: serial 7 gives leaf-7.pem and leaf-7-key.pem.
  leaf.certificateFile = folder_ + "/leaf-" + std::to_string(serial) + ".pem";
  leaf.keyFile = folder_ + "/leaf-" + std::to_string(serial) + "-key.pem";
  writeKey(leaf.keyFile, key.get());
  // The chain a server sends: the leaf, then the CA.
  writeCertificates(leaf.certificateFile, cert.get(), caCert.get());
  leaves_[names] = leaf;
  return leaf;
}

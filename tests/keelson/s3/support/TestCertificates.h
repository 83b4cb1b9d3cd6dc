#pragma once
// A throw-away certificate authority made by the test run (its key never
// leaves the run) and one server certificate it signs for exactly the
// names given, written as PEM files into a folder. For TLS tests against
// loopback servers that stand in for a fixed service host (reached through
// the KIV_TEST_CONNECT_TO hook, verified against KIV_TEST_CA_FILE).
//
// Header-only (OpenSSL's API), so any test binary can use it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

class TestCertificates {
 public:
  // Writes "<folder>/ca.pem", "<folder>/server-cert.pem" and
  // "<folder>/server-key.pem"; ok() tells whether all went well.
  TestCertificates(const std::string& folder, const std::vector<std::string>& dnsNames)
      : caFile_(folder + "/ca.pem"), certFile_(folder + "/server-cert.pem"), keyFile_(folder + "/server-key.pem") {
    ok_ = make(dnsNames);
  }
  bool ok() const { return ok_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

  static bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  }

  static X509* newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
  }

  static bool writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(f) == 0 && ok;
  }

  bool make(const std::vector<std::string>& dnsNames) {
    EVP_PKEY* caKey = newKey();
    EVP_PKEY* serverKey = newKey();
    X509* ca = caKey ? newCert(caKey, "Kiv test CA", 1) : nullptr;
    X509* server = serverKey ? newCert(serverKey, dnsNames.empty() ? "localhost" : dnsNames[0], 2) : nullptr;
    bool ok = ca && server;
    if (ok) {
      X509_set_issuer_name(ca, X509_get_subject_name(ca));
      ok = addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
           addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           addExtension(ca, ca, NID_subject_key_identifier, "hash") && X509_sign(ca, caKey, EVP_sha256()) > 0;
    }
    if (ok) {
      std::string san;
      for (const std::string& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
      X509_set_issuer_name(server, X509_get_subject_name(ca));
      ok = addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(server, ca, NID_ext_key_usage, "serverAuth") &&
           addExtension(server, ca, NID_subject_alt_name, san) &&
           addExtension(server, ca, NID_authority_key_identifier, "keyid") &&
           X509_sign(server, caKey, EVP_sha256()) > 0;
    }
    ok = ok && writePEM(caFile_, ca, nullptr) && writePEM(certFile_, server, nullptr) &&
         writePEM(keyFile_, nullptr, serverKey);
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
    return ok;
  }

  std::string caFile_, certFile_, keyFile_;
  bool ok_ = false;
};

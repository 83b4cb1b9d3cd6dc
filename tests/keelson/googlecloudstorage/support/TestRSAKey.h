#pragma once
// A fresh 2048-bit RSA key for the service-account tests, as PEM texts:
// the private key in PKCS #8 ("PRIVATE KEY", as service-account files hold
// it) and in PKCS #1 ("RSA PRIVATE KEY"), and the public key. Header-only.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

struct TestRSAKey {
  std::string privatePKCS8, privatePKCS1, publicPEM;

  TestRSAKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    privatePKCS8 = write([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    privatePKCS1 = write(
        [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    publicPEM = write([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
    EVP_PKEY_free(key);
  }

  template <class F>
  static std::string write(F f) {
    BIO* bio = BIO_new(BIO_s_mem());
    f(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
};

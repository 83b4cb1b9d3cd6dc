/*
 * Checks that GoogleJWT turns a service-account key into a signed assertion that the matching
 * public key verifies, and that it reports one fixed error for keys it can't use. The tests share
 * a single generated RSA key and check signatures with OpenSSL directly, so the signing code isn't
 * judged by itself.
 */
#include "keelson/jwt/GoogleJWT.h"

#include <gtest/gtest.h>

#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "keelson/googledrive/support/GoogleFakeWire.h"

namespace {

// Made on first use and kept until the process ends, because generating an RSA key is slow.
const TestRSAKey& key() {
  static const TestRSAKey* k = new TestRSAKey();
  return *k;
}

// A PEM that doesn't parse leaves pub null; the && chain then stops before OpenSSL uses it, and
// EVP_PKEY_free accepts null.
bool verifies(const std::string& publicPEM, const std::string& input, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pub && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(GoogleJWT, AssertionIsAnRS256TokenWithTheClaims) {
  // Both PEM forms hold the same private key, so one public key must verify either assertion.
  for (const std::string* pem : {&key().privatePKCS8, &key().privatePKCS1}) {
    GoogleJWT jwt(GoogleCloudStorage::oauthScope(), "sa@p.iam.gserviceaccount.com", *pem, Date(1700000000.7));
    Error error;
    std::optional<std::string> assertion = jwt.assertion(&error);
    ASSERT_TRUE(assertion) << error.fullDescription();
    const size_t dot1 = assertion->find('.'), dot2 = assertion->rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(assertion->substr(0, dot1), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
    EXPECT_EQ(assertion->find_first_of("+/="), std::string::npos);
    auto claims = nlohmann::json::parse(googlefake::base64urlDecode(assertion->substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims["iss"], "sa@p.iam.gserviceaccount.com");
    EXPECT_EQ(claims["scope"], GoogleCloudStorage::oauthScope());
    EXPECT_EQ(claims["aud"], "https://www.googleapis.com/oauth2/v3/token");
    EXPECT_TRUE(claims["iat"].is_number_integer());
    // The fraction of the date is dropped and 60 seconds added: 1700000000.7 becomes 1700000060.
    // The expiry lies 3500 seconds after that.
    EXPECT_EQ(claims["iat"], 1700000060);
    EXPECT_EQ(claims["exp"], 1700003560);
    // The signature covers the header, the first dot and the claims, still in their encoded form.
    EXPECT_TRUE(verifies(key().publicPEM, assertion->substr(0, dot2),
                         googlefake::base64urlDecode(assertion->substr(dot2 + 1))));
  }
}

TEST(GoogleJWT, UnreadableKeysFailBeforeAnyRequest) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ecPEM = TestRSAKey::write(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr); });
  EVP_PKEY_free(ec);
  // The last two are well-formed PEM: a public key where a private one is needed, and a private
  // key that is EC, not RSA.
  for (const std::string& pem : {std::string(""), std::string("not a key"), key().publicPEM, ecPEM}) {
    GoogleJWT jwt("scope", "sa@example.com", pem, Date(1700000000));
    Error error;
    EXPECT_FALSE(jwt.assertion(&error));
    EXPECT_EQ(error.domain(), "GoogleJWTErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "failed to create RSA from private key");
    EXPECT_FALSE(jwt.accessToken(&error));
    EXPECT_EQ(error.description(), "failed to create RSA from private key");
  }
}

}  // namespace

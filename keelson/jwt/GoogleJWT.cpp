/*
 * Trades a service account's private key for a Google access token. accessToken asks assertion for
 * a signed JWT, which in turn signs the text from claimSetText, and posts the result to the token
 * endpoint. Nothing is cached, so each call signs and sends a new request. The date is fixed at
 * construction, so repeated calls on one object carry the same issue and expiry times, and an
 * object kept past that expiry sends an expired assertion.
 */
#include "keelson/jwt/GoogleJWT.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

const std::string kDomain = GoogleJWT::errorDomain();

std::string base64url(const unsigned char* bytes, size_t length) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a NUL, hence the extra 1. A
  // 256-byte signature needs 4 * 86 + 1 = 345; the call returns 344, and dropping two "=" leaves
  // 342, as JWT wants no padding.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64url(const std::string& text) {
  return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Lets unique_ptr release the OpenSSL key on every return path of assertion.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool beginsWith(const std::optional<std::string>& text, const char* prefix) {
  // rfind from position 0 can match only at the start, so the rest of the text is not searched. An
  // absent text gives false.
  return text && text->rfind(prefix, 0) == 0;
}

}  // namespace

std::string GoogleJWT::tokenEndpoint() {
  return std::string("https://") + GoogleConstants::kAPIHost + "/oauth2/v3/token";
}

GoogleJWT::GoogleJWT(std::string scope, std::string emailAddress, std::string privateKeyPEM, Date date)
    : scope_(std::move(scope)),
      emailAddress_(std::move(emailAddress)),
      privateKeyPEM_(std::move(privateKeyPEM)),
      date_(date) {}

std::string GoogleJWT::claimSetText() const {
  // For a date of 1000.7 seconds, iat is 1060 and exp 4560. The expiry thus falls at most 3560
  // seconds after the date, inside the one hour Google allows.
  const int64_t iat = static_cast<int64_t>(std::floor(date_.timeIntervalSince1970() + 60));
  // ordered_json keeps the claims in the order given here, where plain json would sort them by
  // name.
  nlohmann::ordered_json claims = {
      {"iss", emailAddress_}, {"scope", scope_}, {"aud", tokenEndpoint()}, {"iat", iat}, {"exp", iat + 3500}};
  return claims.dump();
}

std::optional<std::string> GoogleJWT::assertion(Error* error) const {
  // The signature covers exactly these characters, so the same string is reused for the result
  // below instead of being built again.
  const std::string signingInput = base64url(std::string("{\"alg\":\"RS256\",\"typ\":\"JWT\"}")) + "." +
                                   base64url(claimSetText());
  // A PEM key of either form (PKCS #1 "RSA PRIVATE KEY" or PKCS #8
  // "PRIVATE KEY", as service-account files hold it), without pass phrase;
  // it must be RSA.
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    // The BIO reads from privateKeyPEM_ in place without copying it, and is freed as soon as the
    // key is parsed.
    BIO* bio = BIO_new_mem_buf(privateKeyPEM_.data(), static_cast<int>(privateKeyPEM_.size()));
    if (bio) {
      // The callback answers with an empty pass phrase. Without it OpenSSL's default would prompt
      // for one on the terminal when the key is encrypted.
      key.reset(PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
      BIO_free(bio);
    }
  }
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    setError(error, Error(kDomain, -1, "failed to create RSA from private key"));
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // Signing takes two calls: the first, with a null output, only reports the largest size the
  // signature can have, and the second fills the buffer. A 2048-bit key gives 256 bytes.
  size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    setError(error, Error(kDomain, -1, "RSA_sign failed"));
    return std::nullopt;
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    setError(error, Error(kDomain, -1, "RSA_sign failed"));
    return std::nullopt;
  }
  // The second call stores the real length, which may be below the reported maximum.
  signature.resize(length);
  return signingInput + "." + base64url(signature);
}

std::optional<std::string> GoogleJWT::accessToken(Error* error) const {
  std::optional<std::string> signedAssertion = assertion(error);
  if (!signedAssertion) return std::nullopt;
  ServiceAttempt attempt("POST", *URL::create(tokenEndpoint()), nullptr);
  attempt.boundAsSmallAnswer();
  // The body holds the credential: it goes to the token endpoint only.
  attempt.refuseRedirects();
  attempt.setRequestHeader("application/x-www-form-urlencoded", "Content-Type");
  // The grant type is already percent-escaped in the literal: each %3A is a colon.
  const std::string form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                           PercentEscaping::escape(*signedAssertion, "-_.~");
  const Data body(form.begin(), form.end());
  const std::string email = emailAddress_;
  std::optional<Data> answer = attempt.run(
      &body,
      [email](const std::string&, const ServiceResponse& r) {
        // OAuth's invalid_grant gets its own code so that callers can tell a refused account from
        // other HTTP failures, which carry the status as their code. A body that is not JSON or
        // does not parse falls through to the status error.
        if (beginsWith(r.contentType(), "application/json")) {
          std::optional<nlohmann::json> json = ServiceJSON::parse(r.body, nullptr);
          if (json && ServiceJSON::string(*json, {"error"}) == "invalid_grant") {
            return email.empty()
                       ? Error(kDomain, kErrorAccessRevoked,
                               "Kiv Access to this Google Cloud Storage account was revoked")
                       : Error::make(kDomain, kErrorAccessRevoked,
                                     "Kiv access to Google Cloud Storage account '%@' was revoked", email);
          }
        }
        return Error::make(kDomain, r.statusCode, "Google Drive refresh_token HTTP error %d", r.statusCode);
      },
      nullptr, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  std::optional<std::string> token = ServiceJSON::string(*json, {"access_token"});
  // An accepted request can still lack a usable token. An empty one counts as missing, so a
  // returned token is never empty.
  if (!token || token->empty()) {
    setError(error, Error(kDomain, -1, "Google token response has no access_token"));
    return std::nullopt;
  }
  return token;
}

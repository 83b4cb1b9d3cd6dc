/*
 * Plays the authorization server in memory: handle() picks one of two grants by method and exact
 * target, and each runs its checks in turn until one fails and is refused, or all pass and grant()
 * issues a token. A service fake then asks isValidAccessToken() about the Authorization header it
 * received. Tests must register refresh tokens or service accounts before the client asks for a
 * grant, and can read afterwards what was granted or why it was refused. One mutex guards the
 * shared state; it is taken in short blocks and released before an answer is sent.
 */
#pragma once
// Google's token endpoints as a fake: the refresh-token grant
// ("POST /o/oauth2/token", form fields client_id, client_secret,
// refresh_token, grant_type=refresh_token) and the service-account grant
// ("POST /oauth2/v3/token", grant_type
// urn:ietf:params:oauth:grant-type:jwt-bearer with an RS256 assertion whose
// signature is verified with the account's public key, and whose header,
// issuer, scope, audience and times are checked). Hands out access tokens
// that the service fakes then accept; revokeAccessTokens() makes every
// token handed out so far invalid (the next use answers 401). Once
// requireClient() has named the program's client identifier and secret, a
// refresh-token grant with others is refused with 401 "invalid_client".
//
// Shared by the Drive and Cloud Storage fakes; thread-safe. Header-only.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/googledrive/support/GoogleFakeWire.h"

class GoogleTokenFake {
 public:
  // The scope a service-account assertion must ask for.
  static constexpr const char* kCloudStorageScope =
      "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/devstorage.full_control";

  void addRefreshToken(const std::string& refreshToken) {
    std::lock_guard<std::mutex> g(lock_);
    refreshTokens_.insert(refreshToken);
  }
  void removeRefreshToken(const std::string& refreshToken) {
    std::lock_guard<std::mutex> g(lock_);
    refreshTokens_.erase(refreshToken);
  }
  // Accounts are appended, and the lookup in assertionGrant() keeps the last match, so adding an
  // email again replaces its key in effect.
  void addServiceAccount(const std::string& email, const std::string& publicKeyPEM) {
    std::lock_guard<std::mutex> g(lock_);
    serviceAccounts_.push_back({email, publicKeyPEM});
  }
  // Until this is called, client_ is empty and a refresh grant may carry any client identifier and
  // secret.
  void requireClient(const std::string& clientId, const std::string& clientSecret) {
    std::lock_guard<std::mutex> g(lock_);
    client_ = {clientId, clientSecret};
  }
  // The refresh tokens and the grant counter stay, so a client can get a new token at once and its
  // text differs from the revoked ones.
  void revokeAccessTokens() {
    std::lock_guard<std::mutex> g(lock_);
    accessTokens_.clear();
  }
  // Expects the whole header value, such as "Bearer ya29.fake-1+/="; the 7 characters of "Bearer "
  // are cut off and the rest must match a token exactly.
  bool isValidAccessToken(const std::optional<std::string>& authorization) {
    std::lock_guard<std::mutex> g(lock_);
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) return false;
    return accessTokens_.count(authorization->substr(7)) > 0;
  }
  // Counts the tokens handed out by both kinds of grant; refused requests are not counted.
  int grants() {
    std::lock_guard<std::mutex> g(lock_);
    return grants_;
  }
  // Why the last refused grant was refused.
  std::string lastRefusal() {
    // A later successful grant does not clear this, so it may describe an earlier request.
    std::lock_guard<std::mutex> g(lock_);
    return lastRefusal_;
  }
  // The claims of the last accepted assertion, and the assertion.
  nlohmann::json lastClaims() {
    std::lock_guard<std::mutex> g(lock_);
    return lastClaims_;
  }
  std::string lastAssertion() {
    std::lock_guard<std::mutex> g(lock_);
    return lastAssertion_;
  }

  // Answers the request when it is one of the grants; false otherwise.
  bool handle(TestHTTPExchange& x) {
    const TestHTTPRequest& r = x.request();
    if (r.method == "POST" && r.target == "/o/oauth2/token") {
      refreshGrant(x);
      return true;
    }
    if (r.method == "POST" && r.target == "/oauth2/v3/token") {
      assertionGrant(x);
      return true;
    }
    return false;
  }

 private:
  struct ServiceAccount {
    std::string email;
    std::string publicKeyPEM;
  };

  // Takes lock_ itself, so the caller must not hold it: std::mutex is not recursive. The reason
  // goes both to lastRefusal() and into the answer.
  void refuse(TestHTTPExchange& x, const std::string& why, const std::string& code = "invalid_grant") {
    {
      std::lock_guard<std::mutex> g(lock_);
      lastRefusal_ = why;
    }
    googlefake::respondJSON(x, 400, {{"error", code}, {"error_description", why}});
  }

  void grant(TestHTTPExchange& x) {
    std::string token;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The counter makes each token unique, the first being "ya29.fake-1+/=". The ending holds
      // characters that form or query encoding must escape.
      token = "ya29.fake-" + std::to_string(++grants_) + "+/=";
      accessTokens_.insert(token);
    }
    // The lifetime is only reported: a token stays valid here until revokeAccessTokens().
    googlefake::respondJSON(x, 200, {{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }

  void refreshGrant(TestHTTPExchange& x) {
    const TestHTTPRequest& r = x.request();
    // The comparison is exact, so a content type with a charset parameter is refused too.
    if (r.header("Content-Type") != "application/x-www-form-urlencoded") {
      return refuse(x, "content type", "invalid_request");
    }
    auto form = googlefake::parseForm(r.body);
    // count() is used for the client fields because form[...] would insert a missing name. Both
    // must be present, but may be empty at this point.
    if (form["grant_type"] != "refresh_token" || !form.count("client_id") || !form.count("client_secret")) {
      return refuse(x, "form fields", "invalid_request");
    }
    bool known, clientMatches;
    {
      std::lock_guard<std::mutex> g(lock_);
      known = refreshTokens_.count(form["refresh_token"]) > 0;
      clientMatches = !client_ || (form["client_id"] == client_->first && form["client_secret"] == client_->second);
    }
    // The client is checked before the refresh token, so a request wrong in both gets 401
    // "invalid_client". It is answered here because refuse() always sends 400.
    if (!clientMatches) {
      {
        std::lock_guard<std::mutex> g(lock_);
        lastRefusal_ = "client";
      }
      return googlefake::respondJSON(x, 401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    }
    if (!known) return refuse(x, "unknown refresh token");
    grant(x);
  }

  // Checks an RSA SHA-256 signature over the input exactly as it was sent. A key that cannot be
  // parsed counts as a failed check.
  static bool verify(const std::string& publicKeyPEM, const std::string& input, const std::string& signature) {
    BIO* bio = BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL reports a bad signature as 0 and other errors possibly as negative values, so only 1
    // counts as success.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  // The checks run from form to signature to claims, and lastRefusal() names the first that
  // failed. A wrong scope is therefore reported only for an assertion whose signature is good.
  void assertionGrant(TestHTTPExchange& x) {
    const TestHTTPRequest& r = x.request();
    if (r.header("Content-Type") != "application/x-www-form-urlencoded") {
      return refuse(x, "content type", "invalid_request");
    }
    auto form = googlefake::parseForm(r.body);
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return refuse(x, "grant type", "unsupported_grant_type");
    }
    const std::string assertion = form["assertion"];
    // For "aaa.bbb.ccc" dot1 is 3 and dot2 is 7: the signed text is "aaa.bbb", still encoded, and
    // the signature is "ccc".
    size_t dot1 = assertion.find('.');
    size_t dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return refuse(x, "assertion form");
    const std::string header = googlefake::base64urlDecode(assertion.substr(0, dot1));
    const std::string claimsText = googlefake::base64urlDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1));
    const std::string signature = googlefake::base64urlDecode(assertion.substr(dot2 + 1));
    // Compared as text, so key order and spacing count as well.
    if (header != "{\"alg\":\"RS256\",\"typ\":\"JWT\"}") return refuse(x, "header");
    // Without exceptions, text that is not JSON gives a discarded value, which fails is_object().
    // A missing claim reads as null and fails its type check.
    nlohmann::json claims = nlohmann::json::parse(claimsText, nullptr, false);
    if (!claims.is_object() || !claims["iss"].is_string() || !claims["iat"].is_number_integer() ||
        !claims["exp"].is_number_integer()) {
      return refuse(x, "claims");
    }
    std::string publicKey;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const ServiceAccount& a : serviceAccounts_) {
        if (a.email == claims["iss"].get<std::string>()) publicKey = a.publicKeyPEM;
      }
    }
    if (publicKey.empty()) return refuse(x, "unknown issuer");
    if (!verify(publicKey, assertion.substr(0, dot2), signature)) return refuse(x, "signature");
    if (claims["scope"] != kCloudStorageScope) return refuse(x, "scope");
    if (claims["aud"] != "https://www.googleapis.com/oauth2/v3/token") return refuse(x, "audience");
    const long long now = static_cast<long long>(time(nullptr));
    const long long iat = claims["iat"].get<long long>(), exp = claims["exp"].get<long long>();
    // With now = 10000, iat may run from 6500 (exp is then exactly 10000) to 10300, which allows a
    // clock 300 seconds ahead.
    if (exp - iat != 3500 || iat > now + 300 || exp < now) return refuse(x, "times");
    {
      // Recorded only after every check has passed, so a refused assertion leaves the previous
      // values in place.
      std::lock_guard<std::mutex> g(lock_);
      lastClaims_ = claims;
      lastAssertion_ = assertion;
    }
    grant(x);
  }

  std::mutex lock_;
  std::set<std::string> refreshTokens_;
  std::vector<ServiceAccount> serviceAccounts_;
  std::set<std::string> accessTokens_;
  int grants_ = 0;
  std::string lastRefusal_;
  nlohmann::json lastClaims_;
  std::string lastAssertion_;
  std::optional<std::pair<std::string, std::string>> client_;
};

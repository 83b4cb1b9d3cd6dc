#pragma once
// One attempt of the OAuth 2.0 refresh-token grant as the Amazon Drive and
// Microsoft Graph clients make it: a "POST" of the form-encoded fields to
// the token endpoint, without a data-transfer delegate, with "Host" and
// "Date" and no other header of its own (the HTTP layer's default content
// type "application/x-www-form-urlencoded" goes with the body).
//
// - A transport failure: the connection's error.
// - No redirect is followed: a redirect answer fails with
//   ServiceAttempt::refuseRedirects()'s error, naming the grant and the
//   host the answer pointed to, and is not a transient error.
// - Any status but 200, 2xx ones included: the refusal, in the client's
//   domain: -26 with the client's "revoked" text when the answer's
//   "Content-Type" begins with "application/json" (any case) and its
//   "error" member is "invalid_grant"; else code = the status with the
//   client's HTTP error text. The body goes to the debug log with the
//   client's line, for every refusal or only for a JSON one.
// - 200: the body must parse as JSON (else the JSON reader's error) and
//   hold a non-empty "access_token" (else -1 with the client's text).
// What the answer says of the token's lifetime is left to the caller.
//
// The tokens, the client secret and the form body are never logged.
// Stateless; any thread.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "keelson/servicerequest/FormEncoding.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

// A client's own domain and texts (string literals).
struct OAuthRefreshTokenGrantTexts {
  const char* errorDomain;
  // The debug line of a refusal's body (one %@).
  const char* refusalLogText;
  // True: every refusal's body is logged; false: only a JSON one.
  bool logsEveryRefusal;
  // The description of -26 for "invalid_grant".
  const char* revokedText;
  // The description of another refusal (one %d, the status).
  const char* httpErrorText;
  // The description of -1 for a 200 answer without "access_token".
  const char* noAccessTokenText;
};

class OAuthRefreshTokenGrant {
 public:
  OAuthRefreshTokenGrant() = delete;

  struct Answer {
    std::string accessToken;
    nlohmann::json json;  // the whole answer
  };

  // `logObject` names the client's request in the debug lines.
  static std::optional<Answer> run(const URL& tokenURL, const FormEncoding::Fields& fields,
                                   const OAuthRefreshTokenGrantTexts& texts, const void* logObject, Error* error);

  // The clear client identifier and secret from their stored scrambled
  // forms ("" where one does not decode), with the warning "no OAuth client
  // identifier (or secret) is configured for <serviceName>" when one is
  // empty.
  static std::pair<std::string, std::string> decodedClient(const std::string& encodedId,
                                                          const std::string& encodedSecret, const char* serviceName);
};

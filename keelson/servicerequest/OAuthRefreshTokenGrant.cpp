/*
 * Trades a credential for an access token in one POST and judges the answer. run form-encodes the
 * fields, lets ServiceAttempt send them and reads the token out of the JSON that comes back. The
 * refusal lambda words the error for an unwanted status, whether ServiceAttempt calls it as its
 * mapper or run calls it directly. decodedClient stands apart: it decodes a client's stored id and
 * secret.
 */
#include "keelson/servicerequest/OAuthRefreshTokenGrant.h"

#include <strings.h>

#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

// 16 is the length of "application/json", so whatever follows it, such as "; charset=utf-8", is
// ignored. A missing header counts as not JSON.
bool beginsWithJSON(const std::optional<std::string>& contentType) {
  return contentType && strncasecmp(contentType->c_str(), "application/json", 16) == 0;
}

}  // namespace

std::optional<OAuthRefreshTokenGrant::Answer> OAuthRefreshTokenGrant::run(const URL& tokenURL,
                                                                          const FormEncoding::Fields& fields,
                                                                          const OAuthRefreshTokenGrantTexts& texts,
                                                                          const void* logObject, Error* error) {
  const std::string form = FormEncoding::wwwFormURLEncodedString(fields);
  const Data body(form.begin(), form.end());

  // texts is captured by reference, which holds because the lambda is used only while run is
  // active.
  auto refusal = [&texts, logObject](const ServiceResponse& r) {
    const bool isJSON = beginsWithJSON(r.contentType());
    if (texts.logsEveryRefusal || isJSON) {
      VTLogDebugObj(logObject, texts.refusalLogText, ServiceJSON::loggableText(r.body));
    }
    if (isJSON) {
      // A body that does not parse is no error of its own here; it falls through to the status
      // error. Status 400 with "invalid_client" gives code 400, with "invalid_grant"
      // kErrorAccessRevoked.
      std::optional<nlohmann::json> json = ServiceJSON::parse(r.body, nullptr);
      if (json && ServiceJSON::string(*json, {"error"}) == std::optional<std::string>("invalid_grant")) {
        return Error(texts.errorDomain, kErrorAccessRevoked, texts.revokedText);
      }
    }
    return Error::make(texts.errorDomain, r.statusCode, texts.httpErrorText, r.statusCode);
  };

  ServiceAttempt attempt("POST", tokenURL, nullptr);
  attempt.boundAsSmallAnswer();
  // The body holds the credential: it goes to the token endpoint only.
  attempt.refuseRedirects();
  attempt.setHostAndDateHeaders();
  ServiceResponse response;
  std::optional<Data> answer = attempt.run(
      &body, [&refusal](const std::string&, const ServiceResponse& r) { return refusal(r); }, &response, error);
  if (!answer) return std::nullopt;
  // A status that ServiceAttempt took as success, such as 204, did not go through the mapper, so
  // its refusal is made here.
  if (response.statusCode != 200) {
    setError(error, refusal(response));
    return std::nullopt;
  }
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  std::optional<std::string> accessToken = ServiceJSON::string(*json, {"access_token"});
  // An empty token is refused like a missing one, so an Answer that is returned holds a non-empty
  // token.
  if (!accessToken || accessToken->empty()) {
    setError(error, Error(texts.errorDomain, -1, texts.noAccessTokenText));
    return std::nullopt;
  }
  return Answer{std::move(*accessToken), std::move(*json)};
}

std::pair<std::string, std::string> OAuthRefreshTokenGrant::decodedClient(const std::string& encodedId,
                                                                         const std::string& encodedSecret,
                                                                         const char* serviceName) {
  std::string clientId = kivDecodedString(encodedId).value_or("");
  std::string clientSecret = kivDecodedString(encodedSecret).value_or("");
  // When both are empty the warning names only the identifier. The pair is returned either way, so
  // the caller has to deal with empty text.
  if (clientId.empty() || clientSecret.empty()) {
    VTLogWarn("no OAuth client %@ is configured for %@", clientId.empty() ? "identifier" : "secret",
              std::string(serviceName));
  }
  return {std::move(clientId), std::move(clientSecret)};
}

/*
 * Runs an authorised exchange with a Google service inside two nested retry loops. data() repeats
 * dataOnce() under DataPolicy; each attempt takes the cached access token or gets one through
 * requestAccessToken(), which repeats the subclass's grant under GrantPolicy. On a 401 DataPolicy
 * gets and stores a new token itself, and the next attempt finds it in the cache.
 * tokenGrantFailed_ carries the news of a failed inner loop to the outer policy, so that a grant
 * is not retried twice over.
 */
#include "keelson/googledrive/GoogleRequest.h"

#include <strings.h>

#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/GoogleRetryRules.h"
#include "keelson/http/URLConnection.h"
#include "keelson/servicerequest/FormEncoding.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"

namespace {

// The code alone is not enough: a 403 for a missing permission has the same one, and repeating
// that request would not help. Only the text tells them apart.
bool isRateLimitRefusal(const Error& e) {
  return e.code() == kErrorForbidden && e.description().find("Rate Limit Exceeded") != std::string::npos;
}

bool beginsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// The rows both loops share after the counted limit: the service's own
// retries, then the delegate's.
class GoogleRequestPolicy : public GoogleRetryRules {
 public:
  // `pauseOnlyWhenTransient` is true for the data loop and false for the grant loop.
  GoogleRequestPolicy(const GoogleRequestRules& rules, const GoogleRequest& request, bool pauseOnlyWhenTransient)
      : GoogleRetryRules(rules.errorDomain, request.method(), URLConnection::loggableURLText(request.url()),
                         rules.noRetryText, pauseOnlyWhenTransient),
        rules_(rules) {}

 protected:
  // The domain must match too, so that a code 500 or 429 from another layer is not taken for the
  // service's answer.
  bool isOwn(const Error& e, int64_t code) const { return e.domain() == rules_.errorDomain && e.code() == code; }
  bool isRetriedWithoutAsking(const Error& e) const {
    return isOwn(e, 500) || isOwn(e, 429) || (rules_.retriesRateLimitRefusal && isRateLimitRefusal(e));
  }

 private:
  const GoogleRequestRules& rules_;
};

}  // namespace

// The retries of one data() call.
class GoogleRequest::DataPolicy : public GoogleRequestPolicy {
 public:
  explicit DataPolicy(GoogleRequest& request) : GoogleRequestPolicy(request.rules_, request, true), request_(request) {}

  // The order of the tests matters. Not-found and failed grants leave before the count, and the
  // count comes before the 401 row, so a service that refuses every fresh token still reaches the
  // limit.
  Action actionForError(Error& e, bool, const ServiceRetryState&) override {
    if (isOwn(e, kErrorNotFound)) return Action::kStop;
    // A token grant that failed inside the attempt has had its own retries.
    if (request_.tokenGrantFailed()) return Action::kStop;
    if (countAndCheckLimit(e)) return Action::kStop;
    if (isOwn(e, 401)) {
      Error grantError;
      std::optional<std::string> token = request_.requestAccessToken(&grantError);
      if (!token) {
        VTLogError("failed to get new access token: %@", grantError);
        // `e` is the error the loop reports, so the caller learns why the grant failed and not
        // just that the answer was a 401.
        e = std::move(grantError);
        return Action::kStop;
      }
      // Must happen before the retry, because dataOnce() begins by reading the cache and would
      // otherwise send the refused token again.
      request_.storeAccessToken(*token);
      // The refusal was due to the token, which is now replaced, so waiting would gain nothing.
      noPause_ = true;
      return Action::kRetryWithoutAsking;
    }
    if (isRetriedWithoutAsking(e)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    willReportWithoutRetry(e);
    return Action::kStop;
  }

 private:
  GoogleRequest& request_;
};

// The retries of one token grant; a pause before every retry.
class GoogleRequest::GrantPolicy : public GoogleRequestPolicy {
 public:
  explicit GrantPolicy(const GoogleRequest& request) : GoogleRequestPolicy(request.rules_, request, false) {}

  // Has no row for 401, unlike the data loop: the grant is itself the way to a new token, so there
  // is nothing to renew before trying again.
  Action actionForError(Error& e, bool, const ServiceRetryState&) override {
    if (countAndCheckLimit(e)) return Action::kStop;
    if (isRetriedWithoutAsking(e)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    return Action::kStop;
  }
};

GoogleRequest::GoogleRequest(const GoogleRequestRules& rules, std::optional<std::string> emailAddress,
                             std::string method, URL url, DataTransferDelegate* dataTransferDelegate,
                             TargetConnectionDelegate* targetConnectionDelegate)
    : rules_(rules),
      emailAddress_(std::move(emailAddress)),
      method_(std::move(method)),
      url_(std::move(url)),
      dataTransferDelegate_(dataTransferDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      environment_(ServiceRequestEnvironment::standard()) {}

bool GoogleRequest::checkQueryString(const char* domain, const std::optional<std::string>& queryString,
                                     Error* error) {
  if (queryString && queryString->rfind("?", 0) == 0) {
    setError(error, Error(domain, -1, "query string may not begin with a ?"));
    return false;
  }
  return true;
}

// A query that is present but empty still adds the "?"; only an absent one leaves it out.
std::optional<URL> GoogleRequest::apiURL(const char* domain, const std::string& path,
                                         const std::optional<std::string>& queryString, Error* error) {
  std::string text = std::string("https://") + GoogleConstants::kAPIHost + path;
  if (queryString) text += "?" + *queryString;
  std::optional<URL> url = URL::create(text);
  if (!url) setError(error, Error::make(domain, -1, "invalid URL: %@", text));
  return url;
}

void GoogleRequest::setRequestHeader(const std::string& value, const std::string& key) {
  // emplace() keeps an entry that is already there, so without the erase a second call for the
  // same key would have no effect.
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::optional<std::string> GoogleRequest::responseHeaderForKey(const std::string& key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

std::string GoogleRequest::requestText() const { return method_ + " " + URLConnection::loggableURLText(url_); }

std::optional<Data> GoogleRequest::data(Error* error) {
  // A new policy for each call, so failures counted in one call do not shorten the next.
  DataPolicy policy(*this);
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy,
                               retryQuestionsForDelegate(targetConnectionDelegate_), *environment_, requestText(),
                               error);
}

std::optional<Data> GoogleRequest::dataOnce(Error* error) {
  std::optional<std::string> accessToken = cachedAccessToken();
  // Cleared on each attempt, since DataPolicy reads it after a failure and must see only this
  // attempt's grant.
  tokenGrantFailed_ = false;
  if (!accessToken) {
    accessToken = requestAccessToken(error);
    if (!accessToken) {
      // The grant has used up its own retries by now; the flag makes DataPolicy stop and not start
      // them again.
      tokenGrantFailed_ = true;
      return std::nullopt;
    }
    // Stored before the exchange, so the token can be reused even when this attempt fails for
    // another reason.
    storeAccessToken(*accessToken);
  }
  ServiceAttempt attempt(method_, url_, dataTransferDelegate_);
  attempt.setHostAndDateHeaders();
  for (const auto& [name, value] : extraRequestHeaders_) {
    // Without the rule of always sending it, the length is the body's own
    // and a request without a body has none.
    if (!rules_.alwaysSendsContentLength && strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    attempt.setRequestHeader(value, name);
  }
  // Set after the extra headers, so one named "Authorization" does not replace the token.
  attempt.setRequestHeader("Bearer " + *accessToken, "Authorization");
  if (rules_.alwaysSendsContentLength) {
    // Last, so that it overrides an extra header of that name: the Drive
    // service wants "Content-Length: 0" on a request without a body.
    attempt.setRequestHeader(std::to_string(requestBody_ ? requestBody_->size() : 0), "Content-Length");
  } else if (requestBody_) {
    // A body that is there but empty still has its length: "0".
    attempt.setRequestHeader(std::to_string(requestBody_->size()), "Content-Length");
  }
  ServiceResponse response;
  std::optional<Data> body = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [this](const std::string& action, const ServiceResponse& r) { return errorForResponse(action, r); }, &response,
      error);
  // Status and headers are taken over whether or not the attempt succeeded, so a caller can read
  // them after an error. A failed grant returns earlier and leaves the values from before.
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return body;
}

// The loop can only return Data, so the token leaves through the captured variable.
std::optional<std::string> GoogleRequest::requestAccessToken(Error* error) {
  if (rules_.logsTokenRequest) VTLogDebug("requesting access token");
  GrantPolicy policy(*this);
  std::optional<std::string> token;
  std::optional<Data> done = ServiceRetryLoop::run(
      [this, &token](Error* e) -> std::optional<Data> {
        token = grantAccessTokenOnce(e);
        if (!token) return std::nullopt;
        // An empty Data still counts as a value, which tells the loop that the grant succeeded;
        // nullopt would mean failure.
        return Data();
      },
      policy, retryQuestionsForDelegate(targetConnectionDelegate_), *environment_, requestText(), error);
  if (!done) return std::nullopt;
  return token;
}

// One POST to the token endpoint, with the form built from the client and the refresh token. It
// neither reads nor writes the token cache; storing the result is left to the callers of
// requestAccessToken().
std::optional<std::string> GoogleRequest::refreshTokenGrantOnce(const std::string& refreshToken, Error* error) {
  const std::string text = std::string("https://") + GoogleConstants::kOAuthTokenHost + "/o/oauth2/token";
  ServiceAttempt attempt("POST", *URL::create(text), nullptr);
  attempt.boundAsSmallAnswer();
  // The body holds the credential: it goes to the token endpoint only.
  attempt.refuseRedirects();
  attempt.setHostAndDateHeaders();
  const auto [clientId, clientSecret] = GoogleConstants::decodedClient();
  const std::string form = FormEncoding::wwwFormURLEncodedString({
      {"client_id", clientId},
      {"client_secret", clientSecret},
      {"refresh_token", refreshToken},
      {"grant_type", "refresh_token"},
  });
  const Data body(form.begin(), form.end());
  const char* const domain = rules_.errorDomain;
  std::optional<Data> answer = attempt.run(
      &body,
      [this, domain](const std::string&, const ServiceResponse& r) {
        if (beginsWith(r.contentType(), "application/json")) {
          // The parse error is dropped on purpose: an unreadable body falls through to the plain
          // HTTP error below.
          std::optional<nlohmann::json> json = ServiceJSON::parse(r.body, nullptr);
          // "invalid_grant" is the OAuth answer for a refresh token that has expired or been
          // revoked. A missing "error" compares unequal and falls through.
          if (json && ServiceJSON::string(*json, {"error"}) == "invalid_grant") {
            return emailAddress_ ? Error::make(domain, kErrorAccessRevoked, rules_.revokedAccountText, *emailAddress_)
                                 : Error(domain, kErrorAccessRevoked, rules_.revokedText);
          }
        }
        // The status becomes the error code, so a 500 or 429 from the token endpoint meets the
        // rows of GrantPolicy that retry without asking.
        return Error::make(domain, r.statusCode, "Google Drive refresh_token HTTP error %d", r.statusCode);
      },
      nullptr, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  if (rules_.logsTokenExpiry) {
    // Used for the log alone; the end of a token's life is noticed through the 401 it causes.
    if (const nlohmann::json* expiresIn = ServiceJSON::member(*json, {"expires_in"})) {
      VTLogDebug("accessToken expires in %@", expiresIn->dump());
    }
  }
  std::optional<std::string> token = ServiceJSON::string(*json, {"access_token"});
  // An empty token is treated like a missing one; otherwise it would be cached and sent as "Bearer
  // " with nothing after it.
  if (!token || token->empty()) {
    setError(error, Error(domain, -1, rules_.noAccessTokenText));
    return std::nullopt;
  }
  return token;
}

#include "keelson/googledrive/GoogleDriveRequest.h"

#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/GoogleDriveErrorResult.h"
#include "keelson/googledrive/GoogleDriveFactory.h"
#include "keelson/googledrive/GoogleRetryRules.h"
#include "keelson/http/URLConnection.h"
#include "keelson/servicerequest/FormEncoding.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"

namespace {

constexpr const char* kDomain = GoogleDriveErrorResult::kErrorDomain;
constexpr const char* kNoRetryText = "requested failed and no retry requested: %@ %@: %@";

bool isRateLimitRefusal(const Error& e) {
  return e.code() == kErrorForbidden && e.description().find("Rate Limit Exceeded") != std::string::npos;
}

bool isOwn(const Error& e, int64_t code) { return e.domain() == kDomain && e.code() == code; }

// The retries of one data() call.
class DataPolicy : public GoogleRetryRules {
 public:
  explicit DataPolicy(GoogleDriveRequest& request)
      : GoogleRetryRules(kDomain, request.method(), URLConnection::loggableURLText(request.url()), kNoRetryText, true),
        request_(request) {}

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
        e = std::move(grantError);
        return Action::kStop;
      }
      GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveDidChangeAccessToken(*token, request_.refreshToken());
      noPause_ = true;
      return Action::kRetryWithoutAsking;
    }
    if (isOwn(e, 500) || isOwn(e, 429) || isRateLimitRefusal(e)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    willReportWithoutRetry(e);
    return Action::kStop;
  }

 private:
  GoogleDriveRequest& request_;
};

// The retries of one token grant; a pause before every retry.
class GrantPolicy : public GoogleRetryRules {
 public:
  explicit GrantPolicy(GoogleDriveRequest& request)
      : GoogleRetryRules(kDomain, request.method(), URLConnection::loggableURLText(request.url()), kNoRetryText,
                         false) {}

  Action actionForError(Error& e, bool, const ServiceRetryState&) override {
    if (countAndCheckLimit(e)) return Action::kStop;
    if (isOwn(e, 500) || isOwn(e, 429) || isRateLimitRefusal(e)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    return Action::kStop;
  }
};

bool beginsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

}  // namespace

std::unique_ptr<GoogleDriveRequest> GoogleDriveRequest::create(const std::optional<std::string>& emailAddress,
                                                               const std::string& method, const std::string& path,
                                                               const std::optional<std::string>& queryString,
                                                               const std::string& refreshToken,
                                                               DataTransferDelegate* dataTransferDelegate,
                                                               TargetConnectionDelegate* targetConnectionDelegate,
                                                               Error* error) {
  if (queryString && queryString->rfind("?", 0) == 0) {
    setError(error, Error(kDomain, -1, "query string may not begin with a ?"));
    return nullptr;
  }
  if (path.rfind("/upload/drive/v3", 0) != 0 && path.rfind("/drive/v3", 0) != 0) {
    setError(error, Error(kDomain, -1, "path must begin with /upload/drive/v3 or /drive/v3"));
    return nullptr;
  }
  std::string text = std::string("https://") + GoogleConstants::kAPIHost + path;
  if (queryString) text += "?" + *queryString;
  std::optional<URL> url = URL::create(text);
  if (!url) {
    setError(error, Error::make(kDomain, -1, "invalid URL: %@", text));
    return nullptr;
  }
  return std::make_unique<GoogleDriveRequest>(emailAddress, method, *url, refreshToken, dataTransferDelegate,
                                              targetConnectionDelegate);
}

GoogleDriveRequest::GoogleDriveRequest(std::optional<std::string> emailAddress, std::string method, URL url,
                                       std::string refreshToken, DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* targetConnectionDelegate)
    : emailAddress_(std::move(emailAddress)),
      method_(std::move(method)),
      url_(std::move(url)),
      refreshToken_(std::move(refreshToken)),
      dataTransferDelegate_(dataTransferDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      environment_(ServiceRequestEnvironment::standard()) {}

std::unique_ptr<GoogleDriveRequest> GoogleDriveRequest::createWithGetURL(
    const URL& url, const std::string& refreshToken, DataTransferDelegate* dataTransferDelegate,
    TargetConnectionDelegate* targetConnectionDelegate) {
  return std::make_unique<GoogleDriveRequest>(std::nullopt, "GET", url, refreshToken, dataTransferDelegate,
                                              targetConnectionDelegate);
}

void GoogleDriveRequest::setRequestHeader(const std::string& value, const std::string& key) {
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::optional<std::string> GoogleDriveRequest::responseHeaderForKey(const std::string& key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

std::string GoogleDriveRequest::requestText() const {
  return method_ + " " + URLConnection::loggableURLText(url_);
}

std::optional<Data> GoogleDriveRequest::data(Error* error) {
  DataPolicy policy(*this);
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy, retryQuestionsForDelegate(targetConnectionDelegate_),
                               *environment_, requestText(), error);
}

std::optional<Data> GoogleDriveRequest::dataOnce(Error* error) {
  GoogleDriveFactory& factory = GoogleDriveFactory::sharedGoogleDriveFactory();
  std::optional<std::string> accessToken = factory.googleDriveAccessTokenForRefreshToken(refreshToken_);
  tokenGrantFailed_ = false;
  if (!accessToken) {
    accessToken = requestAccessToken(error);
    if (!accessToken) {
      tokenGrantFailed_ = true;
      return std::nullopt;
    }
    factory.googleDriveDidChangeAccessToken(*accessToken, refreshToken_);
  }
  ServiceAttempt attempt(method_, url_, dataTransferDelegate_);
  attempt.setHostAndDateHeaders();
  for (const auto& [name, value] : extraRequestHeaders_) attempt.setRequestHeader(value, name);
  attempt.setRequestHeader("Bearer " + *accessToken, "Authorization");
  // Always, and last, so that it overrides an extra header of that name: the
  // service wants "Content-Length: 0" on a request without a body.
  attempt.setRequestHeader(std::to_string(requestBody_ ? requestBody_->size() : 0), "Content-Length");
  ServiceResponse response;
  std::optional<Data> body = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [](const std::string& action, const ServiceResponse& r) {
        return GoogleDriveErrorResult(action, r.body, r.contentType(), r.statusCode).error();
      },
      &response, error);
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return body;
}

std::optional<std::string> GoogleDriveRequest::requestAccessToken(Error* error) {
  GrantPolicy policy(*this);
  std::optional<std::string> token;
  std::optional<Data> done = ServiceRetryLoop::run(
      [this, &token](Error* e) -> std::optional<Data> {
        token = requestAccessTokenOnce(e);
        if (!token) return std::nullopt;
        return Data();
      },
      policy, retryQuestionsForDelegate(targetConnectionDelegate_), *environment_, requestText(), error);
  if (!done) return std::nullopt;
  return token;
}

std::optional<std::string> GoogleDriveRequest::requestAccessTokenOnce(Error* error) {
  const std::string text = std::string("https://") + GoogleConstants::kOAuthTokenHost + "/o/oauth2/token";
  ServiceAttempt attempt("POST", *URL::create(text), nullptr);
  attempt.setHostAndDateHeaders();
  const std::string form = FormEncoding::wwwFormURLEncodedString({
      {"client_id", GoogleConstants::decodedClientId()},
      {"client_secret", GoogleConstants::decodedClientSecret()},
      {"refresh_token", refreshToken_},
      {"grant_type", "refresh_token"},
  });
  const Data body(form.begin(), form.end());
  const std::optional<std::string> email = emailAddress_;
  std::optional<Data> answer = attempt.run(
      &body,
      [email](const std::string&, const ServiceResponse& r) {
        if (beginsWith(r.contentType(), "application/json")) {
          std::optional<nlohmann::json> json = ServiceJSON::parse(r.body, nullptr);
          if (json && ServiceJSON::string(*json, {"error"}) == "invalid_grant") {
            return email ? Error::make(kDomain, kErrorAccessRevoked,
                                       "Kiv access to Google Drive account '%@' was revoked", *email)
                         : Error(kDomain, kErrorAccessRevoked, "Kiv Access to this Google Drive account was revoked");
          }
        }
        return Error::make(kDomain, r.statusCode, "Google Drive refresh_token HTTP error %d", r.statusCode);
      },
      nullptr, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  if (const nlohmann::json* expiresIn = ServiceJSON::member(*json, {"expires_in"})) {
    VTLogDebug("accessToken expires in %@", expiresIn->dump());
  }
  std::optional<std::string> token = ServiceJSON::string(*json, {"access_token"});
  if (!token || token->empty()) {
    setError(error, Error(kDomain, -1, "Google Drive token response has no access_token"));
    return std::nullopt;
  }
  return token;
}

std::optional<Data> GoogleDriveRequest::rateLimitExceededOnce(Error* error) {
  static const char* kBody =
      "{\"error\":{\"errors\":[{\"domain\":\"usageLimits\",\"reason\":\"rateLimitExceeded\","
      "\"message\":\"Rate Limit Exceeded\"}],\"code\":403,\"message\":\"Rate Limit Exceeded\"}}";
  const std::string text(kBody);
  httpResponseCode_ = 403;
  setError(error, GoogleDriveErrorResult(method_ + " " + URLConnection::loggableURLText(url_),
                                         Data(text.begin(), text.end()), std::string("application/json"), 403)
                      .error());
  return std::nullopt;
}

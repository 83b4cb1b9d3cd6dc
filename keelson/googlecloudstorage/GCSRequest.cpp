#include "keelson/googlecloudstorage/GCSRequest.h"

#include <strings.h>

#include "keelson/googlecloudstorage/GCSErrorResult.h"
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/googlecloudstorage/GoogleCloudStorageFactory.h"
#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/GoogleRetryRules.h"
#include "keelson/http/URLConnection.h"
#include "keelson/jwt/GoogleJWT.h"
#include "keelson/servicerequest/FormEncoding.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"

namespace {

constexpr const char* kDomain = GCSErrorResult::kErrorDomain;
constexpr const char* kNoRetryText = "request failed and no retry requested: %@ %@: %@";

bool isOwn(const Error& e, int64_t code) { return e.domain() == kDomain && e.code() == code; }

class DataPolicy : public GoogleRetryRules {
 public:
  explicit DataPolicy(GCSRequest& request)
      : GoogleRetryRules(kDomain, request.method(), URLConnection::loggableURLText(request.url()), kNoRetryText, true),
        request_(request) {}

  Action actionForError(Error& e, bool, const ServiceRetryState&) override {
    if (isOwn(e, kErrorNotFound)) return Action::kStop;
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
      GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageDidChangeAccessToken(
          *token, request_.refreshToken(), request_.privateKeyPEM());
      noPause_ = true;
      return Action::kRetryWithoutAsking;
    }
    if (isOwn(e, 500) || isOwn(e, 429)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    willReportWithoutRetry(e);
    return Action::kStop;
  }

 private:
  GCSRequest& request_;
};

class GrantPolicy : public GoogleRetryRules {
 public:
  explicit GrantPolicy(GCSRequest& request)
      : GoogleRetryRules(kDomain, request.method(), URLConnection::loggableURLText(request.url()), kNoRetryText,
                         false) {}

  Action actionForError(Error& e, bool, const ServiceRetryState&) override {
    if (countAndCheckLimit(e)) return Action::kStop;
    if (isOwn(e, 500) || isOwn(e, 429)) return Action::kRetryWithoutAsking;
    if (isTransientError(e)) return Action::kAskDelegate;
    return Action::kStop;
  }
};

bool beginsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

}  // namespace

std::unique_ptr<GCSRequest> GCSRequest::create(const std::optional<std::string>& emailAddress,
                                               const std::string& method, const std::string& path,
                                               const std::optional<std::string>& queryString,
                                               const std::optional<std::string>& privateKeyPEM,
                                               const std::optional<std::string>& refreshToken,
                                               DataTransferDelegate* dataTransferDelegate,
                                               TargetConnectionDelegate* targetConnectionDelegate, Error* error) {
  if (queryString && queryString->rfind("?", 0) == 0) {
    setError(error, Error(kDomain, -1, "query string may not begin with a ?"));
    return nullptr;
  }
  std::string text = std::string("https://") + GoogleConstants::kAPIHost + path;
  if (queryString) text += "?" + *queryString;
  std::optional<URL> url = URL::create(text);
  if (!url) {
    setError(error, Error::make(kDomain, -1, "invalid URL: %@", text));
    return nullptr;
  }
  return std::make_unique<GCSRequest>(emailAddress, method, *url, privateKeyPEM, refreshToken, dataTransferDelegate,
                                      targetConnectionDelegate);
}

GCSRequest::GCSRequest(std::optional<std::string> emailAddress, std::string method, URL url,
                       std::optional<std::string> privateKeyPEM, std::optional<std::string> refreshToken,
                       DataTransferDelegate* dataTransferDelegate, TargetConnectionDelegate* targetConnectionDelegate)
    : emailAddress_(std::move(emailAddress)),
      method_(std::move(method)),
      url_(std::move(url)),
      privateKeyPEM_(std::move(privateKeyPEM)),
      refreshToken_(std::move(refreshToken)),
      dataTransferDelegate_(dataTransferDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      environment_(ServiceRequestEnvironment::standard()) {}

std::unique_ptr<GCSRequest> GCSRequest::createWithGetURL(const URL& url, const std::optional<std::string>& privateKeyPEM,
                                                         const std::optional<std::string>& refreshToken,
                                                         DataTransferDelegate* dataTransferDelegate,
                                                         TargetConnectionDelegate* targetConnectionDelegate) {
  return std::make_unique<GCSRequest>(std::nullopt, "GET", url, privateKeyPEM, refreshToken, dataTransferDelegate,
                                      targetConnectionDelegate);
}

void GCSRequest::setRequestHeader(const std::string& value, const std::string& key) {
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::optional<std::string> GCSRequest::responseHeaderForKey(const std::string& key) const {
  auto it = responseHeaders_.find(key);
  if (it == responseHeaders_.end()) return std::nullopt;
  return it->second;
}

std::string GCSRequest::requestText() const { return method_ + " " + URLConnection::loggableURLText(url_); }

std::optional<Data> GCSRequest::data(Error* error) {
  DataPolicy policy(*this);
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy, retryQuestionsForDelegate(targetConnectionDelegate_),
                               *environment_, requestText(), error);
}

std::optional<Data> GCSRequest::dataOnce(Error* error) {
  GoogleCloudStorageFactory& factory = GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory();
  std::optional<std::string> accessToken =
      factory.googleCloudStorageAccessTokenForRefreshToken(refreshToken_, privateKeyPEM_);
  tokenGrantFailed_ = false;
  if (!accessToken) {
    accessToken = requestAccessToken(error);
    if (!accessToken) {
      tokenGrantFailed_ = true;
      return std::nullopt;
    }
    factory.googleCloudStorageDidChangeAccessToken(*accessToken, refreshToken_, privateKeyPEM_);
  }
  ServiceAttempt attempt(method_, url_, dataTransferDelegate_);
  attempt.setHostAndDateHeaders();
  for (const auto& [name, value] : extraRequestHeaders_) {
    // The length is the body's own; a request without a body has none.
    if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    attempt.setRequestHeader(value, name);
  }
  attempt.setRequestHeader("Bearer " + *accessToken, "Authorization");
  if (requestBody_ && !requestBody_->empty()) {
    attempt.setRequestHeader(std::to_string(requestBody_->size()), "Content-Length");
  }
  ServiceResponse response;
  const std::string path = url_.path();
  std::optional<Data> body = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [&path](const std::string& action, const ServiceResponse& r) {
        if (r.statusCode == 404) return Error::make(kDomain, kErrorNotFound, "%@ not found", path);
        return GCSErrorResult(action, r.body, r.contentType(), r.statusCode).error();
      },
      &response, error);
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return body;
}

std::optional<std::string> GCSRequest::requestAccessToken(Error* error) {
  VTLogDebug("requesting access token");
  GrantPolicy policy(*this);
  std::optional<std::string> token;
  std::optional<Data> done = ServiceRetryLoop::run(
      [this, &token](Error* e) -> std::optional<Data> {
        token = privateKeyPEM_ ? requestAccessTokenWithPrivateKey(e) : requestAccessTokenWithRefreshToken(e);
        if (!token) return std::nullopt;
        return Data();
      },
      policy, retryQuestionsForDelegate(targetConnectionDelegate_), *environment_, requestText(), error);
  if (!done) return std::nullopt;
  return token;
}

std::optional<std::string> GCSRequest::requestAccessTokenWithPrivateKey(Error* error) {
  GoogleJWT jwt(GoogleCloudStorage::oauthScope(), emailAddress_.value_or(""), *privateKeyPEM_, Date::now());
  return jwt.accessToken(error);
}

std::optional<std::string> GCSRequest::requestAccessTokenWithRefreshToken(Error* error) {
  const std::string text = std::string("https://") + GoogleConstants::kOAuthTokenHost + "/o/oauth2/token";
  ServiceAttempt attempt("POST", *URL::create(text), nullptr);
  attempt.setHostAndDateHeaders();
  const std::string form = FormEncoding::wwwFormURLEncodedString({
      {"client_id", GoogleConstants::decodedClientId()},
      {"client_secret", GoogleConstants::decodedClientSecret()},
      {"refresh_token", refreshToken_.value_or("")},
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
                                       "Kiv access to Google Cloud Storage account '%@' was revoked", *email)
                         : Error(kDomain, kErrorAccessRevoked,
                                 "Kiv Access to this Google Cloud Storage account was revoked");
          }
        }
        return Error::make(kDomain, r.statusCode, "Google Drive refresh_token HTTP error %d", r.statusCode);
      },
      nullptr, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  std::optional<std::string> token = ServiceJSON::string(*json, {"access_token"});
  if (!token || token->empty()) {
    setError(error, Error(kDomain, -1, "Google Cloud Storage token response has no access_token"));
    return std::nullopt;
  }
  return token;
}

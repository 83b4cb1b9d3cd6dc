/*
 * Sends one Amazon Drive call through two nested retry loops. data() repeats dataOnce() under
 * DataPolicy; when the delegate has no token, or an error shows that the token was refused, the
 * inner loop of requestAccessTokenAndExpirationDate() runs under GrantPolicy. A new token goes to
 * the delegate, where the next attempt looks it up. Each loop has its own policy object and so its
 * own counters and pauses, and tokenGrantFailed_ tells the outer policy that an error came from
 * the inner loop.
 */
#include "keelson/amazondrive/AmazonDriveRequest.h"

#include <algorithm>

#include "keelson/amazondrive/AmazonDriveConstants.h"
#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/amazondrive/AmazonDriveErrorResult.h"
#include "keelson/http/URLConnection.h"
#include "keelson/keychain/EncodedSecrets.h"
#include "keelson/servicerequest/OAuthRefreshTokenGrant.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"

namespace {

Error driveError(int64_t code, const std::string& description) {
  return Error(kAmazonDriveErrorDomain, code, description);
}

// The domain is compared as well as the code, because a number such as 500 from another domain
// does not mean an answer of this service.
bool isOwn(const Error& e, int64_t code) { return e.domain() == kAmazonDriveErrorDomain && e.code() == code; }

const OAuthRefreshTokenGrantTexts kGrantTexts{
    kAmazonDriveErrorDomain,
    "response JSON: %@",
    /*logsEveryRefusal=*/false,
    "Kiv Access to this Amazon Drive account was revoked",
    "Amazon Cloud Drive refresh_token HTTP error %d",
    "Amazon Drive token response has no access_token",
};

}  // namespace

// What both loops share: the pause of max(2, r mod 2^n) seconds, the bound
// on retries without asking in a row, and the log lines.
class AmazonDriveRetryRules : public ServiceRetryPolicy {
 public:
  AmazonDriveRetryRules(std::string method, std::string address)
      : method_(std::move(method)), address_(std::move(address)) {}

  // Relies on actionForError having set pause_ for the same error. With the exponent at 2, r = 7
  // gives 7 % 4 = 3 seconds, while r = 5 gives 1, which is raised to 2. At the cap of 8 the
  // longest pause is 255 seconds. A retry without a pause draws no random number and leaves the
  // exponent as it is.
  double pauseBeforeRetry(const Error&, bool, ServiceRetryState&, ServiceRequestEnvironment& environment) override {
    if (!pause_) return 0;
    const uint32_t r = environment.random();
    const double seconds = std::max<uint32_t>(2, r % (1u << exponent_));
    exponent_ = std::min(exponent_ + 1, AmazonDriveRequest::kMaxBackoffExponent);
    return seconds;
  }
  void willReportWithoutRetry(const Error& error) override {
    VTLogDebug("requested failed and no retry requested: %@ %@: %@", method_, address_, error);
  }
  void willSleep(double seconds) override { VTLogDetail("sleeping for %0.1f seconds before retrying", seconds); }
  void willRetry(const Error& error) override { VTLogDetail("retrying %@ %@: %@", method_, address_, error); }

 protected:
  // A retry on the loop's own authority, unless the bound has been reached:
  // then it is asked.
  Action retryWithoutAsking() {
    // Ten retries in a row pass unasked and the eleventh goes to the delegate. From then on
    // askAlways_ stays set for the life of the policy, so a later reset of the counter in ask()
    // cannot reopen the unasked path.
    if (askAlways_ || unaskedInARow_ >= AmazonDriveRequest::kMaxRetriesWithoutAsking) {
      askAlways_ = true;
      return Action::kAskDelegate;
    }
    ++unaskedInARow_;
    return Action::kRetryWithoutAsking;
  }
  // A question to the delegate breaks the row of unasked retries, so the count starts again at
  // zero.
  Action ask() {
    unaskedInARow_ = 0;
    return Action::kAskDelegate;
  }

  // Whether the retry being decided is preceded by a pause.
  bool pause_ = false;

 private:
  const std::string method_;
  const std::string address_;
  int exponent_ = AmazonDriveRequest::kInitialBackoffExponent;
  int unaskedInARow_ = 0;
  bool askAlways_ = false;
};

class AmazonDriveRequest::DataPolicy : public AmazonDriveRetryRules {
 public:
  explicit DataPolicy(AmazonDriveRequest& request)
      : AmazonDriveRetryRules(request.method_, URLConnection::loggableURLText(request.url_)), request_(request) {}

  Action actionForError(Error& e, bool wasTransient, const ServiceRetryState&) override {
    // A 409 to a PUT on a path such as "nodes/x/content" may be retried if the delegate agrees;
    // the same answer on a path holding "trash/" gets no such treatment. The domain of the error
    // is not looked at here.
    const bool isConflictOfContentPut =
        request_.method_ == "PUT" && request_.url_.path().find("trash/") == std::string::npos && e.code() == 409;
    // Set before the first return, so that pauseBeforeRetry never sees the value of an earlier
    // error. A 401 that is not transient leaves it false, and the retry with the new token follows
    // at once.
    pause_ = wasTransient || isConflictOfContentPut;
    // Tested ahead of the transient rule, so a missing item ends the loop even if the error was
    // also marked transient.
    if (isOwn(e, kErrorNotFound)) return Action::kStop;
    // The grant inside the attempt has had its own retries.
    if (request_.tokenGrantFailed_) return Action::kStop;
    // The 401 must carry this client's domain, whereas the 400 is recognised by its code and text
    // in whatever domain it comes.
    if (isOwn(e, 401) || (e.code() == 400 && e.description().find("Token has expired") != std::string::npos)) {
      Error grantError;
      std::optional<ExpiringAccessToken> token = request_.requestAccessTokenAndExpirationDate(&grantError);
      if (!token) {
        VTLogError("failed to get new access token: %@", grantError);
        // The caller's error is replaced, so what gets reported is why no token could be had and
        // not the refusal that led to the grant.
        e = std::move(grantError);
        return Action::kStop;
      }
      // Must happen before the retry: dataOnce() asks the delegate for the token again and would
      // otherwise not learn of the new one from here.
      request_.amazonDriveDelegate_->amazonDriveDidChangeAccessToken(token->accessToken, request_.refreshToken_,
                                                                     token->expirationDate);
      // Counts toward the bound, so a service that refuses each fresh token with 401 cannot keep
      // the loop going unasked.
      return retryWithoutAsking();
    }
    if (isOwn(e, 500) || isOwn(e, 429)) return retryWithoutAsking();
    if (wasTransient || isConflictOfContentPut) return ask();
    willReportWithoutRetry(e);
    return Action::kStop;
  }

 private:
  AmazonDriveRequest& request_;
};

class AmazonDriveRequest::GrantPolicy : public AmazonDriveRetryRules {
 public:
  // The log lines of a grant name the Drive call it is made for, not the token endpoint.
  explicit GrantPolicy(AmazonDriveRequest& request)
      : AmazonDriveRetryRules(request.method_, URLConnection::loggableURLText(request.url_)) {}

  Action actionForError(Error& e, bool wasTransient, const ServiceRetryState&) override {
    // Every retry of a grant is preceded by a pause, unlike those of DataPolicy.
    pause_ = true;
    if (isOwn(e, 500) || isOwn(e, 429) ||
        (e.domain() == kURLErrorDomain && e.code() == kURLErrorNetworkConnectionLost)) {
      return retryWithoutAsking();
    }
    if (wasTransient) return ask();
    willReportWithoutRetry(e);
    return Action::kStop;
  }
};

AmazonDriveRequest::AmazonDriveRequest(std::string method, URL url, std::string refreshToken,
                                       AmazonDriveDelegate* amazonDriveDelegate,
                                       DataTransferDelegate* dataTransferDelegate,
                                       TargetConnectionDelegate* targetConnectionDelegate, AmazonDriveSettings settings)
    : method_(std::move(method)),
      url_(std::move(url)),
      refreshToken_(std::move(refreshToken)),
      amazonDriveDelegate_(amazonDriveDelegate),
      dataTransferDelegate_(dataTransferDelegate),
      targetConnectionDelegate_(targetConnectionDelegate),
      settings_(std::move(settings)) {}

std::string AmazonDriveRequest::tokenURLText() {
  return std::string("https://") + AmazonDriveConstants::kAPIHost + "/auth/o2/token";
}

bool AmazonDriveRequest::mayCarryAccessToken(const URL& url) {
  return url.scheme() == "https" && !url.user() && !url.password() && (!url.port() || *url.port() == 443) &&
         AmazonDriveConstants::isServiceHost(url.host());
}

void AmazonDriveRequest::setRequestHeader(const std::string& value, const std::string& key) {
  // emplace does not overwrite an entry that is already there, so the old one is removed first.
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::string AmazonDriveRequest::requestText() const { return method_ + " " + URLConnection::loggableURLText(url_); }

std::optional<Data> AmazonDriveRequest::data(Error* error) {
  // A new policy for each call starts the exponent and the count of unasked retries afresh.
  DataPolicy policy(*this);
  std::shared_ptr<ServiceRequestEnvironment> environment = settings_.environmentOrStandard();
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy,
                               retryQuestionsForDelegate(targetConnectionDelegate_), *environment, requestText(),
                               error);
}

std::optional<Data> AmazonDriveRequest::dataOnce(Error* error) {
  // Cleared for each attempt, so DataPolicy judges the failure at hand and not an earlier one.
  tokenGrantFailed_ = false;
  if (!mayCarryAccessToken(url_)) {
    setError(error, driveError(-1, stringWithFormat("refusing to send the access token to %@",
                                                    URLConnection::loggableURLText(url_))));
    return std::nullopt;
  }
  // Asked on each attempt rather than kept, so a token stored after a 401 is used by the very next
  // try.
  std::optional<std::string> token = amazonDriveDelegate_->amazonDriveAccessTokenForRefreshToken(refreshToken_);
  if (!token) {
    std::optional<ExpiringAccessToken> fetched = requestAccessTokenAndExpirationDate(error);
    if (!fetched) {
      // Grant errors share the domain of the Drive call, and their code can be an HTTP status.
      // Without this flag a 401 from the token endpoint would look like a refused access token,
      // and DataPolicy would start a second grant.
      tokenGrantFailed_ = true;
      return std::nullopt;
    }
    amazonDriveDelegate_->amazonDriveDidChangeAccessToken(fetched->accessToken, refreshToken_,
                                                          fetched->expirationDate);
    token = fetched->accessToken;
  }
  ServiceAttempt attempt(method_, url_, dataTransferDelegate_);
  if (boundAsSmallAnswer_) attempt.boundAsSmallAnswer();
  if (requestBody_) attempt.setRequestHeader(std::to_string(requestBody_->size()), "Content-Length");
  for (const auto& [name, value] : extraRequestHeaders_) attempt.setRequestHeader(value, name);
  attempt.setRequestHeader("Bearer " + *token, "Authorization");
  ServiceResponse response;
  const URL url = url_;
  std::optional<Data> body = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [url](const std::string& action, const ServiceResponse& r) {
        return AmazonDriveErrorResult(action, url, r.body, r.contentType(), r.statusCode).error();
      },
      &response, error);
  // Stored whether or not the attempt succeeded, so the accessors describe the latest attempt that
  // got this far. One that ends earlier, for instance in a failed grant, leaves the previous
  // values in place.
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return body;
}

std::optional<ExpiringAccessToken> AmazonDriveRequest::requestAccessTokenAndExpirationDate(Error* error) {
  GrantPolicy policy(*this);
  std::shared_ptr<ServiceRequestEnvironment> environment = settings_.environmentOrStandard();
  // The loop can only return Data, so the token leaves through this captured variable and the
  // empty Data merely signals success.
  std::optional<ExpiringAccessToken> token;
  std::optional<Data> done = ServiceRetryLoop::run(
      [this, &token](Error* e) -> std::optional<Data> {
        token = requestAccessTokenOnceAndExpirationDate(e);
        if (!token) return std::nullopt;
        return Data();
      },
      policy, retryQuestionsForDelegate(targetConnectionDelegate_), *environment, requestText(), error);
  if (!done) return std::nullopt;
  return token;
}

std::optional<ExpiringAccessToken> AmazonDriveRequest::requestAccessTokenOnceAndExpirationDate(Error* error) {
  VTLogDebugObj(this, "requesting access token");
  const auto [clientId, clientSecret] = OAuthRefreshTokenGrant::decodedClient(
      settings_.encodedClientId ? *settings_.encodedClientId : AmazonDriveConstants::clientId(),
      settings_.encodedClientSecret ? *settings_.encodedClientSecret : EncodedSecrets::amazonDriveClientSecret(),
      "Amazon Drive");
  std::optional<OAuthRefreshTokenGrant::Answer> answer = OAuthRefreshTokenGrant::run(
      *URL::create(tokenURLText()),
      {
          {"client_id", AmazonDriveConstants::clientIdPrefix() + clientId},
          {"client_secret", clientSecret},
          {"grant_type", "refresh_token"},
          {"refresh_token", refreshToken_},
      },
      kGrantTexts, this, error);
  if (!answer) return std::nullopt;
  ExpiringAccessToken result{answer->accessToken, std::nullopt};
  // The lifetime is optional: without "expires_in" the grant still succeeds and the token has no
  // expiration date.
  if (std::optional<int64_t> expiresIn = ServiceJSON::integer(answer->json, {"expires_in"})) {
    VTLogDebugObj(this, "accessToken expires in %d", static_cast<int>(*expiresIn));
    // Counted from the environment's clock after the answer has arrived: 3600 gives a date one
    // hour from then. The full 64-bit value is used here; the narrowing above serves only the log
    // format.
    result.expirationDate = settings_.environmentOrStandard()->now().dateByAddingTimeInterval(
        static_cast<double>(*expiresIn));
  }
  return result;
}

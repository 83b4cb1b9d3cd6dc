/*
 * Performs one Graph call and repeats it until it succeeds or its error is final.
 * dataWithTargetConnectionDelegate hands dataOnce to ServiceRetryLoop, and RetryPolicy tells the
 * loop whether to stop, retry or ask, and how long to pause. The two meet in the delegate's token
 * store: dataOnce reads the token there at each attempt, and the policy replaces it after a 401.
 * Body, headers and the conflict flag have to be set before the call starts.
 */
#include "keelson/onedrive/MSGraphRequest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "keelson/http/URLConnection.h"
#include "keelson/keychain/EncodedSecrets.h"
#include "keelson/onedrive/MSGraphConstants.h"
#include "keelson/onedrive/MSGraphErrorDomain.h"
#include "keelson/onedrive/MSGraphErrorResult.h"
#include "keelson/servicerequest/OAuthRefreshTokenGrant.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/servicerequest/TargetConnectionRetryQuestions.h"

namespace {

Error graphError(int64_t code, const std::string& description) { return Error(kMSGraphErrorDomain, code, description); }

// Compares the domain as well, because the same number in another domain is a different error.
bool isGraphError(const Error& e, int64_t code) { return e.domain() == kMSGraphErrorDomain && e.code() == code; }

// Refusals of the grant are reported in the Graph domain too, so RetryPolicy judges them by the
// same codes as failed API calls.
const OAuthRefreshTokenGrantTexts kGrantTexts{
    kMSGraphErrorDomain,
    "MSGraph response: %@",
    /*logsEveryRefusal=*/true,
    "Kiv Access to this Microsoft account was revoked",
    "MSGraph refresh_token HTTP error %d",
    "MSGraph token response has no access_token",
};

}  // namespace

// "120" gives 120 and "2.5" gives 2.5. A text without a leading number, a negative value, "inf"
// and "nan" all give 1, so the pause is always finite and above zero.
double MSGraphRequest::retryAfterSeconds(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  double value = std::strtod(start, &end);
  if (end == start || !std::isfinite(value) || value <= 0) return 1;
  return value;
}

// The Graph rows of the retry loop; acts on its request (token refresh).
class MSGraphRequest::RetryPolicy : public ServiceRetryPolicy {
 public:
  // Keeps a reference to the request, so the policy must not outlive it;
  // dataWithTargetConnectionDelegate holds it as a local for one run.
  explicit RetryPolicy(MSGraphRequest& request) : request_(request) {}

  // Judges by exact code first and by wasTransient only afterwards, so the 401, 500 and 429 rows
  // apply whether or not the error counts as transient. `error` is also an output: what is left in
  // it on a stop replaces the original error.
  Action actionForError(Error& error, bool wasTransient, const ServiceRetryState&) override {
    if (isGraphError(error, kErrorNotFound)) return Action::kStop;
    if (isGraphError(error, 401)) {
      Error fetchError;
      std::optional<std::string> token = request_.requestAccessToken(&fetchError);
      if (!token) {
        VTLogError("failed to get new access token: %@", fetchError);
        // The caller should learn why no token could be had, such as revoked access, rather than
        // see the 401 that led here.
        error = std::move(fetchError);
        return Action::kStop;
      }
      // The next attempt reads its token from the delegate, so without this store it would send
      // the refused one again.
      request_.msGraphDelegate_->msGraphDidChangeAccessToken(token, request_.refreshToken_);
      return Action::kRetryWithoutAsking;
    }
    if (isGraphError(error, 500) || isGraphError(error, 429)) return Action::kRetryWithoutAsking;
    // The conflict flag matters only for a transient 409: with it set the request stops here,
    // without it the delegate is asked.
    if (!(request_.conflictIsFinal_ && isGraphError(error, 409)) && wasTransient) return Action::kAskDelegate;
    willReportWithoutRetry(error);
    return Action::kStop;
  }

  // Returns the seconds to wait and advances state.backoffSeconds for the next pause. An error
  // that is not transient waits 0 seconds and leaves the backoff as it was.
  double pauseBeforeRetry(const Error& error, bool wasTransient, ServiceRetryState& state,
                          ServiceRequestEnvironment& environment) override {
    if (!wasTransient) return 0;
    double seconds;
    std::optional<std::string> retryAfter = error.stringEntry("Retry-After");
    if (error.stringEntry("code") == std::optional<std::string>("request_throttled") && retryAfter) {
      // What the service asked for, not a multiple of it: the loop cuts it
      // to the time left of the request's bound.
      seconds = retryAfterSeconds(*retryAfter);
    } else {
      // With a backoff of 4 and a random value of 12345 the pause is 4 + 345/1000 = 4.345 seconds.
      // The random part keeps clients that failed together from all returning at the same moment.
      seconds = state.backoffSeconds + (environment.random() % 1000) / 1000.0;
    }
    // Doubles after a Retry-After pause as well. From 256 the next value is 400, not 512, and it
    // stays there.
    state.backoffSeconds = std::min(state.backoffSeconds * 2, kMaxBackoffSeconds);
    return seconds;
  }

  int maxAttempts() const override { return kMaxAttempts; }

  void attemptDidFail(const Error& error) override {
    VTLogDebugObj(&request_, "MSGraphRequest dataOnce failed; %@", error);
  }
  void willReportWithoutRetry(const Error& error) override {
    VTLogDebugObj(&request_, "requested failed and no retry requested: %@ %@: %@", request_.method_, address(), error);
  }
  void willGiveUp(int attempts, const Error& error) override {
    VTLogError("retried %ld times; giving up: %@ %@: %@", static_cast<long>(attempts), request_.method_, address(),
               error);
  }
  void willSleep(double seconds) override { VTLogDetail("sleeping for %0.1f seconds before retrying", seconds); }
  void willRetry(const Error& error) override { VTLogDetail("retrying %@ %@: %@", request_.method_, address(), error); }

 private:
  std::string address() const { return URLConnection::loggableURLText(request_.url_); }
  MSGraphRequest& request_;
};

std::string MSGraphRequest::escapedPath(const std::string& path) { return PercentEscaping::escapePath(path); }

// Path "/a b" with query "top=5" gives rootURLString followed by "/a%20b?top=5". Only the path is
// escaped, so the caller must pass a query that is already escaped. On failure the result is null
// and the error is set.
std::unique_ptr<MSGraphRequest> MSGraphRequest::create(
    const std::string& method, const std::string& rootURLString, const std::string& path,
    const std::optional<std::string>& queryString, const std::string& refreshToken, bool addAccessTokenToQueryString,
    MSGraphDelegate* msGraphDelegate, DataTransferDelegate* dataTransferDelegate, const MSGraphSettings& settings,
    Error* error) {
  const std::string escaped = escapedPath(path);
  std::string result = escaped;
  if (queryString) {
    // The "?" is added below, so one from the caller would be doubled.
    if (!queryString->empty() && (*queryString)[0] == '?') {
      setError(error, graphError(-1, "query string may not begin with a ?"));
      return nullptr;
    }
    result += "?" + *queryString;
  }
  // Without the slash the path would run straight into the end of rootURLString. An empty path
  // with a query is refused here too, as the result then begins with "?".
  if (result.empty() || result[0] != '/') {
    VTLogError("path must begin with /; thePath=%@ escapedPath=%@ queryString=%@", path, escaped, queryString);
    setError(error, graphError(-1, "path must begin with /"));
    return nullptr;
  }
  const std::string text = rootURLString + result;
  std::optional<URL> url = URL::create(text);
  if (!url || url->host().empty()) {
    setError(error, graphError(-1, stringWithFormat("invalid URL: %@", text)));
    return nullptr;
  }
  return std::make_unique<MSGraphRequest>(method, *url, refreshToken, addAccessTokenToQueryString, msGraphDelegate,
                                          dataTransferDelegate, settings);
}

// Settings are copied, while both delegates are kept as bare pointers. The address is not checked
// here; create() does that for the addresses it builds.
MSGraphRequest::MSGraphRequest(std::string method, URL url, std::string refreshToken, bool addAccessTokenToQueryString,
                               MSGraphDelegate* msGraphDelegate, DataTransferDelegate* dataTransferDelegate,
                               const MSGraphSettings& settings)
    : method_(std::move(method)),
      url_(std::move(url)),
      refreshToken_(std::move(refreshToken)),
      addAccessTokenToQueryString_(addAccessTokenToQueryString),
      msGraphDelegate_(msGraphDelegate),
      dataTransferDelegate_(dataTransferDelegate),
      settings_(settings) {}

void MSGraphRequest::setRequestHeader(const std::string& value, const std::string& key) {
  // Erased first so that the earlier value cannot survive the emplace.
  extraRequestHeaders_.erase(key);
  extraRequestHeaders_.emplace(key, value);
}

std::optional<Data> MSGraphRequest::dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) {
  RetryPolicy policy(*this);
  // Held in a local so that the environment lives until the loop has returned.
  std::shared_ptr<ServiceRequestEnvironment> environment = settings_.environmentOrStandard();
  ServiceRetryQuestions questions = retryQuestionsForDelegate(delegate);
  return ServiceRetryLoop::run([this](Error* e) { return dataOnce(e); }, policy, questions, *environment,
                               method_ + " " + URLConnection::loggableURLText(url_), error);
}

// Makes a single attempt without any retry. A failed token fetch ends it before anything is sent
// to the API address, and the grant's error is passed on.
std::optional<Data> MSGraphRequest::dataOnce(Error* error) {
  // Asked anew at each attempt, so a token stored meanwhile, by the 401 handling or by another
  // request with the same refresh token, is picked up.
  std::optional<std::string> token = msGraphDelegate_->msGraphAccessTokenForRefreshToken(refreshToken_);
  if (!token) {
    token = requestAccessToken(error);
    if (!token) return std::nullopt;
    msGraphDelegate_->msGraphDidChangeAccessToken(token, refreshToken_);
  }
  URL connectionURL = url_;
  if (addAccessTokenToQueryString_) {
    // An address with a query, such as "/x?a=1", gets "&access_token=..." and one without gets
    // "?access_token=...". The token is escaped so that characters like "&" or "+" in it do not
    // alter the query.
    const std::string text = url_.absoluteString() + (url_.query() ? "&" : "?") +
                             "access_token=" + PercentEscaping::escapeUnreserved(*token);
    std::optional<URL> withToken = URL::create(text);
    if (!withToken) {
      // Quotes url_ and not the text that failed to parse, because that text contains the token.
      setError(error, graphError(-1, stringWithFormat("invalid url: %@", URLConnection::loggableURLText(url_))));
      return std::nullopt;
    }
    connectionURL = *withToken;
  }
  ServiceAttempt attempt(method_, connectionURL, dataTransferDelegate_);
  // connectionURL may carry the token, so the attempt is given the request's own address for its
  // log lines.
  attempt.setLoggedAddress(URLConnection::loggableURLText(url_));
  if (!addAccessTokenToQueryString_) attempt.setRequestHeader("Bearer " + *token, "Authorization");
  // A body that is set but empty sends "0"; with no body the header is left out.
  if (requestBody_) attempt.setRequestHeader(std::to_string(requestBody_->size()), "Content-Length");
  for (const auto& [name, value] : extraRequestHeaders_) attempt.setRequestHeader(value, name);
  ServiceResponse response;
  std::optional<Data> data = attempt.run(
      requestBody_ ? &*requestBody_ : nullptr,
      [](const std::string& action, const ServiceResponse& r) { return MSGraphErrorResult(action, r).error(); },
      &response, error);
  // Copied on failure too, so after a retried call these hold the values of the last attempt. An
  // attempt that ends before attempt.run() leaves them unchanged.
  httpResponseCode_ = response.statusCode;
  responseHeaders_ = std::move(response.headers);
  return data;
}

// Only returns the token. Storing it through msGraphDidChangeAccessToken is left to the caller, as
// dataOnce and RetryPolicy do.
std::optional<std::string> MSGraphRequest::requestAccessToken(Error* error) {
  VTLogDebugObj(this, "requesting access token");
  const std::string tokenURLText = settings_.tokenURL();
  std::optional<URL> tokenURL = URL::create(tokenURLText);
  if (!tokenURL) {
    setError(error, graphError(-1, stringWithFormat("invalid URL: %@", tokenURLText)));
    return std::nullopt;
  }
  // Id and secret are overridden separately: a setting that is present wins, and a built-in value
  // fills in for one that is absent.
  const auto [clientId, clientSecret] = OAuthRefreshTokenGrant::decodedClient(
      settings_.encodedClientId ? *settings_.encodedClientId : MSGraphConstants::clientId(),
      settings_.encodedClientSecret ? *settings_.encodedClientSecret : EncodedSecrets::msGraphClientSecret(),
      "Microsoft Graph");
  std::optional<OAuthRefreshTokenGrant::Answer> answer = OAuthRefreshTokenGrant::run(
      *tokenURL,
      {
          {"client_id", clientId},
          {"client_secret", clientSecret},
          {"redirect_uri", settings_.redirectURI ? *settings_.redirectURI : MSGraphConstants::redirectURI()},
          {"grant_type", "refresh_token"},
          {"refresh_token", refreshToken_},
      },
      kGrantTexts, this, error);
  if (!answer) return std::nullopt;
  // The lifetime is only logged. Nothing here renews a token ahead of time; a 401 is what triggers
  // the next fetch.
  const nlohmann::json* expiresIn = ServiceJSON::member(answer->json, {"expires_in"});
  VTLogDebugObj(this, "accessToken expires in %@", expiresIn ? expiresIn->dump() : std::string("(null)"));
  return answer->accessToken;
}

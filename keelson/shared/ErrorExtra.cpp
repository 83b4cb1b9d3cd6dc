/*
 * Sorts errors into transient and lasting ones by domain, code and extra entries, and builds the
 * error for a failed Glacier request. isTransientError() asks matchesTransientRule() and logs the
 * error when no rule matches. A rule that does not match falls through to the later ones, and some
 * of those ignore the domain, so their order matters little but their breadth does.
 * glacierErrorWithDomain() writes the same code and "AmazonCode" key that the S3 service rule
 * reads.
 */
#include "keelson/shared/ErrorExtra.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

bool isErrnoDomain(const std::string& domain) {
  return domain == kUnixErrorDomain || domain == kPOSIXErrorDomain;
}

bool inRange(int64_t code, int64_t low, int64_t high) { return code >= low && code <= high; }

bool isOneOf(int64_t code, std::initializer_list<int64_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Does not depend on the locale, and leaves the bytes of multi-byte UTF-8 characters unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Substring test ignoring ASCII letter case (the texts searched for are
// ASCII).
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  return it != haystack.end();
}

bool entryContains(const Error& error, const char* key, std::string_view needle, bool ignoreCase) {
  // An entry that is absent or not a string counts as no match.
  std::optional<std::string> value = error.stringEntry(key);
  if (!value) return false;
  if (ignoreCase) return containsIgnoringCase(*value, needle);
  return value->find(needle) != std::string::npos;
}

// The entry read as a signed 32-bit number, when it is a number.
std::optional<int32_t> int32Entry(const Error& error, const char* key) {
  std::optional<int64_t> v = error.integerEntry(key);
  if (!v) return std::nullopt;
  // Keeps the low 32 bits, so a negative code that was stored as unsigned reads correctly:
  // 4294967291 becomes -5.
  return static_cast<int32_t>(*v);
}

// Looks at the extra entries only, whatever the error's domain. The session code decides alone,
// except for -31, which needs the SFTP status as well.
bool isTransientLibssh2Error(const Error& error) {
  std::optional<int32_t> session = int32Entry(error, kErrorKeyLibssh2SessionError);
  if (!session) return false;
  // Banner receive and send, invalid MAC, key exchange, socket send,
  // time-out, disconnect, the channel errors, socket time-out, would-block,
  // agent protocol, socket receive, bad socket, known hosts.
  if (isOneOf(*session, {-2, -3, -4, -5, -7, -8, -9, -13, -20, -21, -22, -23, -24, -25, -26, -27,
                         -30, -37, -42, -43, -45, -46})) {
    return true;
  }
  if (*session == -31) {  // SFTP protocol error: bad message, no connection, connection lost
    std::optional<int32_t> sftp = int32Entry(error, kErrorKeyLibssh2SFTPError);
    // Without an SFTP entry, -31 is not transient.
    return sftp && isOneOf(*sftp, {5, 6, 7});
  }
  return false;
}

bool matchesTransientRule(const Error& error) {
  const std::string& domain = error.domain();
  const int64_t code = error.code();

  // The domain test must come first, because the same small numbers mean other things in other
  // domains.
  if (isErrnoDomain(domain) &&
      isOneOf(code, {ENETDOWN, EADDRNOTAVAIL, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
                     EISCONN, ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, EPIPE})) {
    return true;
  }
  if (domain == kCFNetworkErrorDomain) return true;
  // Redirect loops and unsupported URLs are left out, as they match no rule here. The TLS and
  // certificate codes are picked up by isSSLError() further down.
  if (domain == kURLErrorDomain &&
      isOneOf(code, {kURLErrorTimedOut, kURLErrorCannotFindHost, kURLErrorCannotConnectToHost,
                     kURLErrorNetworkConnectionLost, kURLErrorDNSLookupFailed,
                     kURLErrorResourceUnavailable, kURLErrorNotConnectedToInternet})) {
    return true;
  }
  if (domain == kS3ServiceErrorDomain && code == kErrorS3ServiceError) {
    // An absent "AmazonCode" also differs from the text, so a service error without one is
    // transient. "PoorAccountStanding" falls through to the remaining rules.
    if (error.stringEntry(kErrorKeyAmazonCode) != "PoorAccountStanding") return true;
    VTLogDebug("Wasabi account probably has invalid billing info");
  }
  if (domain == "GoogleDriveErrorDomain") {
    if (inRange(code, 500, 599)) return true;
    // A refusal is transient only when its text speaks of a rate limit or download quota. The rate
    // limit text may stand in the "errorMessage" entry or in the description, so both are
    // searched.
    if (code == kErrorForbidden) {
      const std::string description = error.description();
      if (entryContains(error, kErrorKeyErrorMessage, "rate limit exceeded", true) ||
          containsIgnoringCase(description, "rate limit exceeded") ||
          containsIgnoringCase(description, "download quota for this file has been exceeded")) {
        return true;
      }
    }
  }
  if (domain == "B2ErrorDomain") {
    // A 400 counts only with this timeout text, matched with exact letter case; other 400s fall
    // through.
    if (code == 400 &&
        entryContains(error, kErrorKeyB2Message, "java.net.SocketTimeoutException", false)) {
      return true;
    }
    if (code == 408 || code == 429 || inRange(code, 500, 599)) return true;
  }
  if (domain == kOSStatusErrorDomain && inRange(code, -9849, -9800)) return true;
  if (isSSLError(error)) return true;
  // Applies in every domain, so a time-out needs no rule of its own in the service-specific tests.
  if (code == kErrorTimeout) return true;
  if (isTransientLibssh2Error(error)) return true;
  if (domain == "DropboxErrorDomain" && (inRange(code, 500, 599) || code == 429)) return true;
  // 409 is transient here, unlike in the Dropbox and Google Cloud Storage rules.
  if (domain == "MSGraphErrorDomain" && (code == 429 || code == 409 || inRange(code, 500, 599))) {
    return true;
  }
  if (domain == "GoogleCloudStorageErrorDomain" && (code == 429 || inRange(code, 500, 599))) {
    return true;
  }
  // The broadest of the service rules: 400 and 408 count here without any look at the message.
  if (domain == "AmazonDriveErrorDomain" &&
      (inRange(code, 500, 599) || code == 429 || code == 408 || code == 400)) {
    return true;
  }
  return false;
}

constexpr const char* kSubscriptionRequiredText =
    "Your AWS account is not signed up for all services. Please visit https://aws.amazon.com/ "
    "and sign up for S3, Glacier, SNS and SQS.";

}  // namespace

bool isErrorWithDomain(const Error& error, const std::string& domain, int32_t code) {
  // The code is widened rather than the error's code narrowed, so 4294967295 does not match -1.
  return error.code() == static_cast<int64_t>(code) && error.domain() == domain;
}

bool isConnectionResetError(const Error& error) {
  return isErrnoDomain(error.domain()) && (error.code() == ENETRESET || error.code() == ECONNRESET);
}

bool isSSLError(const Error& error) {
  // The codes are negative, so the certificate code is the low end: -1205 to -1200, both included.
  // matchesTransientRule() treats this whole range as transient.
  return error.domain() == kURLErrorDomain &&
         inRange(error.code(), kURLErrorClientCertificateRejected, kURLErrorSecureConnectionFailed);
}

bool isTransientError(const Error& error) {
  if (matchesTransientRule(error)) return true;
  VTLogDebug("%@ not a transient error", error.fullDescription());
  return false;
}

Error glacierErrorWithDomain(const std::string& domain, int32_t httpStatusCode,
                             const std::optional<Data>& responseBody) {
  // This text stands unless the body supplies a message. The code is the same for each HTTP
  // status, so the status itself goes into an entry at the end.
  Error error = Error::make(domain, kErrorS3ServiceError, "Glacier error %d", httpStatusCode);
  if (responseBody) {
    // The JSON reader rejects text that is not UTF-8, so one parse covers
    // both checks.
    nlohmann::json json = nlohmann::json::parse(responseBody->begin(), responseBody->end(),
                                                nullptr, /*allow_exceptions=*/false);
    // Text that does not parse gives a discarded value, which is not an object. Bad JSON, an array
    // or a bare string therefore all leave the generic description in place.
    if (json.is_object()) {
      auto message = json.find("message");
      if (message != json.end() && message->is_string()) {
        // A bounded excerpt: the server chose the message's length.
        std::string text = textExcerpt(message->get<std::string>());
        error.setEntry(Error::kLocalizedDescriptionKey, text);
        error.setEntry(kErrorKeyAmazonMessage, text);
      }
      auto code = json.find("code");
      if (code != json.end() && code->is_string()) {
        error.setEntry(kErrorKeyAmazonCode, code->get<std::string>());
      }
    }
  }
  // Must follow the reading of the body, which sets "AmazonCode" and may set the description. Only
  // the description is replaced; "AmazonMessage" keeps the server's own words.
  if (error.stringEntry(kErrorKeyAmazonCode) == "SubscriptionRequiredException") {
    error.setEntry(Error::kLocalizedDescriptionKey, std::string(kSubscriptionRequiredText));
  }
  error.setEntry(kErrorKeyHTTPStatusCode, static_cast<int64_t>(httpStatusCode));
  return error;
}

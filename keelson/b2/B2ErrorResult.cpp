/*
 * Maps a failed exchange to an error in two stages. The constructor first tries the JSON mapping,
 * which needs a JSON content type and a body that parses as an object; if either is lacking, it
 * builds an error from the status alone. The mapping collects the service's own fields as entries
 * and picks the error code separately, so the raw b2Code can still be read after the code has been
 * translated.
 */
#include "keelson/b2/B2ErrorResult.h"

#include <strings.h>

#include <climits>

#include "keelson/b2/B2.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

B2ErrorResult::B2ErrorResult(const HTTPConnection& connection, const Data& responseData) {
  std::optional<Error> e = b2ErrorForConnection(connection, responseData);
  if (e) {
    myError_ = std::move(*e);
  } else {
    const int32_t status = connection.responseCode();
    myError_ = Error::make(B2::errorDomain(), status, "HTTP error %d", status);
  }
}

int32_t B2ErrorResult::integerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = false;
  // One sign at most is taken: +-5 stops at the minus and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at the first value past INT32_MAX keeps a long run of digits from overflowing
    // int64_t. The value left, 2147483648, clamps to INT32_MAX when positive and, negated, is
    // exactly INT32_MIN.
    if (value > INT32_MAX) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
      break;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::optional<Error> B2ErrorResult::b2ErrorForConnection(const HTTPConnection& connection,
                                                         const Data& responseData) {
  std::optional<std::string> contentType = connection.responseContentType();
  static constexpr const char kJSONType[] = "application/json";
  // Compares the first 16 characters without regard to case, so application/json; charset=utf-8
  // passes as well.
  if (!contentType || strncasecmp(contentType->c_str(), kJSONType, sizeof(kJSONType) - 1) != 0) {
    return std::nullopt;
  }
  const int32_t status = connection.responseCode();
  // Stays empty without the header, so a missing Retry-After differs from one whose value is 0.
  std::optional<int64_t> retryAfter;
  if (std::optional<std::string> header = connection.responseHeaderForKey("Retry-After")) {
    retryAfter = integerValue(*header);
  }
  VTLogDebug("b2 response json: %@", textExcerpt(responseData));
  Error parseError;
  std::optional<nlohmann::json> json = B2JSON::parseObject(responseData, "b2 error", &parseError);
  if (!json) {
    VTLogError("failed to parse b2 response json: %@", parseError);
    return std::nullopt;
  }
  std::vector<ErrorEntry> entries;
  if (std::optional<int64_t> s = B2JSON::int64(*json, "status")) {
    entries.push_back({kErrorKeyB2Status, *s});
  } else if (std::optional<std::string> text = B2JSON::string(*json, "status")) {
    entries.push_back({kErrorKeyB2Status, *text});
  }
  std::optional<std::string> code = B2JSON::string(*json, "code");
  if (code) entries.push_back({kErrorKeyB2Code, *code});
  std::optional<std::string> message = B2JSON::string(*json, "message");
  std::string text;
  // A server's texts go on as bounded excerpts only.
  if (message && !message->empty()) {
    text = textExcerpt(*message);
  } else if (code && !code->empty()) {
    text = textExcerpt(*code);
  } else {
    text = stringWithFormat("%d error", status);
  }
  entries.push_back({kErrorKeyB2Message, text});
  entries.push_back({Error::kLocalizedDescriptionKey, text});
  if (retryAfter) entries.push_back({kErrorKeyB2RetryAfter, *retryAfter});

  int64_t errorCode = status;
  if (status == 403) errorCode = kErrorForbidden;
  if (status == 404) errorCode = kErrorNotFound;
  // Tested last so that it wins over the status: a 403 with this code gives
  // kErrorStorageQuotaExceeded, not kErrorForbidden.
  if (code == std::optional<std::string>("storage_cap_exceeded")) errorCode = kErrorStorageQuotaExceeded;
  return Error(B2::errorDomain(), errorCode, std::move(entries));
}

#pragma once
// One HTTP exchange of a B2 call, the part every request class shares: a
// connection to the URL with the method and the caller's data-transfer
// delegate (only downloads and uploads pass one), "User-Agent" =
// B2::kivUserAgent(), "Authorization" = the token, the call's own headers
// and body; then the status judged against the call's success range.
//
// Returns the body of a successful answer; otherwise nothing with the
// connection's error (no answer at all), with -1 "invalid URL %@" for a
// URL that does not parse or is not "https" (the tokens never go out in
// the clear), or with the error of a B2ErrorResult. The token is never logged.
//
// Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate;

class B2Exchange {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;  // name, value

  B2Exchange() = delete;

  // Success is 200 to 299, or exactly 200 and 206 when `download`.
  static std::optional<Data> perform(const std::string& urlText, const std::string& method,
                                     const std::string& authorization, const Headers& headers,
                                     const Data* body, DataTransferDelegate* dtd, bool download,
                                     Error* error);
};

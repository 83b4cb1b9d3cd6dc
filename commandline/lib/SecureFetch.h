#pragma once
// One GET of an https URL whose redirects are followed only to https URLs,
// through HTTPConnectionFactory (so the user default "HTTPTimeoutSeconds"
// bounds each pause of the transfer and TLS peers are verified). It never
// uses a proxy, and takes its test CA file and connect-to entries only from
// the root-owned test hooks file (TestHooks), never from the environment.
// A body larger than its limit stops the transfer.
//
// Errors: the connection's transport error; "SecureFetchErrorDomain" -1
// for a URL, or a redirect to one, that is not https, and for too many
// redirects, and for a body over the limit. One thread; no state.
#include <cstdint>
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"

class SecureFetch {
 public:
  SecureFetch() = delete;

  static const char* errorDomain() { return "SecureFetchErrorDomain"; }
  static constexpr int kMaxRedirects = 10;

  // The final response's body, at most `maxBytes` long; `status` gets its
  // HTTP status.
  static std::optional<Data> get(const URL& url, uint64_t maxBytes, int32_t* status, Error* error);

  // The URL a redirect's "Location" value names, taken relative to `base`
  // (an absolute URL, one relative to the scheme, to the host, or to the
  // base's folder); none when the result is no URL.
  static std::optional<URL> resolveLocation(const URL& base, const std::string& location);
};

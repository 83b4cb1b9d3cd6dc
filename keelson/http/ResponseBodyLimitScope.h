#pragma once
// The bound of the response bodies of the HTTP requests that the calling
// thread makes while the scope lives, for a caller above the service
// clients that knows what a read can hold (a pack of the repository format,
// for instance) where the client cannot. Scopes nest; the innermost holds.
// A connection's own setMaxResponseBodySize() takes precedence.
#include <cstdint>
#include <optional>

class ResponseBodyLimitScope {
 public:
  explicit ResponseBodyLimitScope(uint64_t maxBytes);
  ~ResponseBodyLimitScope();
  ResponseBodyLimitScope(const ResponseBodyLimitScope&) = delete;
  ResponseBodyLimitScope& operator=(const ResponseBodyLimitScope&) = delete;

  // The bound of the innermost scope of the calling thread, if any.
  static std::optional<uint64_t> current();

 private:
  const std::optional<uint64_t> previous_;
};

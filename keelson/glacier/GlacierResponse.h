#pragma once
// A successful answer of the vault service: the HTTP status, the response
// headers (every name lowercased) and the body.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"

class GlacierResponse {
 public:
  GlacierResponse(int32_t code, std::map<std::string, std::string> headers, Data body)
      : code_(code), headers_(std::move(headers)), body_(std::move(body)) {}

  int32_t code() const { return code_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const Data& body() const { return body_; }
  // The header's value; the name is lowercased before the lookup.
  std::optional<std::string> headerForKey(const std::string& key) const;

 private:
  int32_t code_;
  std::map<std::string, std::string> headers_;
  Data body_;
};

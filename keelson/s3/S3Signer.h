#pragma once
// Computes a version-2 request signature: text in, Base64 signature text
// out. Signers hold no mutable state and may be used by several threads.
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class S3Signer {
 public:
  virtual ~S3Signer() = default;
  // The signature of the text's UTF-8 bytes; none with an error on failure.
  virtual std::optional<std::string> sign(const std::string& text, Error* error) const = 0;
};

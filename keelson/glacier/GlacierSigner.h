#pragma once
// Computes the version-4 signature of a string to sign for a vault,
// notification or queue request. Signers hold no mutable state and may be
// used by several threads at once.
#include <string>

class GlacierSigner {
 public:
  virtual ~GlacierSigner() = default;
  // `dateStamp` is "yyyyMMdd"; the result is the lowercase hex signature.
  virtual std::string signString(const std::string& stringToSign, const std::string& dateStamp,
                                 const std::string& regionName,
                                 const std::string& serviceName) const = 0;
};

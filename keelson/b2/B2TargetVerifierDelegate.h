#pragma once
// What the user of a B2TargetVerifier hears, on the executor's thread.
#include "keelson/shared/Error.h"

class B2TargetVerifier;

class B2TargetVerifierDelegate {
 public:
  virtual ~B2TargetVerifierDelegate() = default;
  virtual void b2TargetVerifierDidSucceed(B2TargetVerifier& verifier) = 0;
  virtual void b2TargetVerifierDidFail(B2TargetVerifier& verifier, const Error& error) = 0;
};

#pragma once
// What the Amazon Drive client takes from outside besides its target: the
// OAuth client registration and the retry loops' environment. The
// process-wide AmazonDriveFactory uses the defaults; tests and tools give
// their own registration and a clock they move.
#include <memory>
#include <optional>
#include <string>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"

struct AmazonDriveSettings {
  // The scrambled client identifier and secret; none:
  // AmazonDriveConstants::clientId() and
  // EncodedSecrets::amazonDriveClientSecret() (read at each token request).
  std::optional<std::string> encodedClientId;
  std::optional<std::string> encodedClientSecret;
  // Clock, sleeper and random source of the retry loops and the token
  // expiry; null: the process-wide ServiceRequestEnvironment::standard().
  std::shared_ptr<ServiceRequestEnvironment> environment;

  std::shared_ptr<ServiceRequestEnvironment> environmentOrStandard() const {
    return environment ? environment : ServiceRequestEnvironment::standard();
  }
};

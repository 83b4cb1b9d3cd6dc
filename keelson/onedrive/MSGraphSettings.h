#pragma once
// Where the Microsoft Graph client sends its requests and with which OAuth
// client registration; the process-wide MSGraphFactory uses the defaults.
// Tests and tools give other hosts (a loopback fake) and registrations.
#include <memory>
#include <optional>
#include <string>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"

struct MSGraphSettings {
  // The Graph API; requests go to <graphRootURL>/v1.0/...
  std::string graphRootURL = "https://graph.microsoft.com";
  // The Microsoft identity platform; the token endpoint is
  // <identityRootURL>/common/oauth2/v2.0/token.
  std::string identityRootURL = "https://login.microsoftonline.com";
  // The scrambled client identifier and secret; none: MSGraphConstants::
  // clientId() and EncodedSecrets::msGraphClientSecret() (read at each
  // token request).
  std::optional<std::string> encodedClientId;
  std::optional<std::string> encodedClientSecret;
  // None: MSGraphConstants::redirectURI().
  std::optional<std::string> redirectURI;
  // Clock, sleeper and random source of the retry loops; null: the
  // process-wide ServiceRequestEnvironment::standard().
  std::shared_ptr<ServiceRequestEnvironment> environment;

  std::string graphBaseURL() const { return graphRootURL + "/v1.0"; }
  std::string tokenURL() const { return identityRootURL + "/common/oauth2/v2.0/token"; }
  std::shared_ptr<ServiceRequestEnvironment> environmentOrStandard() const {
    return environment ? environment : ServiceRequestEnvironment::standard();
  }
};

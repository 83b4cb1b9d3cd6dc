#pragma once
// What every B2 call needs to reach the account: the key id (the target
// endpoint's user part), the application key (the target's secret) and the
// host of the account-authorization endpoint. The host is a setting of the
// client only: programs use the service's host, tests put in their own and
// reach loopback through the HTTP layer's connect-to hook; it is never read
// from the environment.
//
// The application key is a secret: it is never logged.
#include <string>

struct B2Account {
  static constexpr const char* kDefaultAuthorizationHost = "api.backblazeb2.com";

  std::string keyId;
  std::string key;
  std::string authorizationHost = kDefaultAuthorizationHost;
};

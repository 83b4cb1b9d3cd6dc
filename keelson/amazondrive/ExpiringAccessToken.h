#pragma once
// An access token of Amazon Drive with the date after which the service no
// longer takes it (none: it is used until the service refuses it). The
// refresh-token grant returns one; AmazonDriveFactory keeps them.
#include <optional>
#include <string>

#include "keelson/shared/Date.h"

struct ExpiringAccessToken {
  std::string accessToken;
  std::optional<Date> expirationDate;
};

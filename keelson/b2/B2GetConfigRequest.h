#pragma once
// The account authorization: GET https://<authorization host>
// /b2api/v1/b2_authorize_account with "Basic" credentials made of the key
// id and the application key. Only transient failures are retried (the
// loop of B2RequestLoop, without the 401 rule), so a refused key id or key
// (401) fails at once, without a pause.
//
// One request serves one call on one thread.
#include <optional>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2GetConfigRequest {
 public:
  explicit B2GetConfigRequest(B2Account account) : account_(std::move(account)) {}

  // The authorization with the retry loop; nothing with the last error.
  std::optional<B2Config> b2ConfigWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                               Error* error) const;
  // One exchange. An answer that does not parse gives the JSON reader's
  // error; one without the four members B2Config needs, B2Config's.
  std::optional<B2Config> b2ConfigOnce(Error* error) const;

 private:
  const B2Account account_;
};

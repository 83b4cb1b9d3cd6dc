#pragma once
// HMAC-SHA256 (RFC 2104 with SHA-256) as 32 raw bytes. Class operation only;
// no state, callable from any thread.
#include "keelson/shared/Data.h"

class HMACSHA256 {
 public:
  HMACSHA256() = delete;

  static constexpr size_t kDigestLength = 32;

  // The 32-byte HMAC-SHA256 of `data` under `key` (keys of any length,
  // empty included). Logs "HMAC failed!" and returns empty data if the
  // library fails.
  static Data digestForKey(const Data& key, const Data& data);
};

#pragma once
// MD5 digests as hexadecimal or Base64 text, for file checksums and the
// HTTP "Content-MD5" header. Class operations only; no state, callable from
// any thread.
#include <string>

#include "keelson/shared/Data.h"

class MD5Hash {
 public:
  MD5Hash() = delete;

  // The MD5 of the bytes as 32 lowercase hexadecimal characters.
  static std::string hashData(const Data& data);
  // The 16-byte MD5 in standard Base64 with padding (24 characters).
  static std::string hashDataBase64Encode(const Data& data);
  // Both log "CC_MD5 failed!" and return "" if the library fails.
};

/*
 * Picks a hash function by the checksum's prefix, hashes the object with it and compares the two
 * texts.
 */
#include "repo/StoredChecksum.h"

#include <string.h>
#include <strings.h>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/dropbox/DropboxHash.h"
#include "keelson/onedrive/QuickXorHash.h"

std::optional<bool> StoredChecksum::matches(const std::string& checksum, const Data& object) {
  struct Algorithm {
    const char* prefix;
    std::string (*hash)(const Data&);
  };
  static const Algorithm algorithms[] = {
      {"md5:", &MD5Hash::hashData},
      {"sha1:", &SHA1Hash::hashData},
      {"dropbox:", &DropboxHash::hashData},
      {"quickXorHash:", &QuickXorHash::hashData},
  };
  for (const Algorithm& a : algorithms) {
    const size_t n = strlen(a.prefix);
    // A checksum shorter than the prefix also compares unequal, so substr(n) below stays in range.
    if (checksum.compare(0, n, a.prefix) != 0) continue;
    const std::string stored = checksum.substr(n);
    const std::string local = a.hash(object);
    // strcasecmp() stops at a NUL byte; comparing sizes catches a text that continues after one.
    return stored.size() == local.size() && strcasecmp(stored.c_str(), local.c_str()) == 0;
  }
  return std::nullopt;
}

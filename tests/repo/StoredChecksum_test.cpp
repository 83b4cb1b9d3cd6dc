/*
 * Checks how a stored checksum string, a prefix and a digest joined by a colon, is matched against
 * an object's bytes. Every row of one table runs against the same object.
 */
#include "repo/StoredChecksum.h"

#include <gtest/gtest.h>

#include <cctype>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/dropbox/DropboxHash.h"
#include "keelson/onedrive/QuickXorHash.h"

namespace {

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

TEST(StoredChecksum, PrefixesAndLetterCase) {
  const Data object = bytesOf("object bytes");
  std::string md5 = MD5Hash::hashData(object);
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  // No value means that the prefix is not recognised, as with crc32 or a capital MD5, while false
  // means a known hash that differs.
  struct Case {
    std::string checksum;
    std::optional<bool> expected;
  } cases[] = {
      {"md5:" + md5, true},
      {"md5:" + upper, true},
      {"MD5:" + md5, std::nullopt},
      {"md5:" + std::string(32, '0'), false},
      {"sha1:" + SHA1Hash::hashData(object), true},
      {"dropbox:" + DropboxHash::hashData(object), true},
      {"quickXorHash:" + QuickXorHash::hashData(object), true},
      {"crc32:1234", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredChecksum::matches(c.checksum, object), c.expected) << c.checksum;
}

}  // namespace

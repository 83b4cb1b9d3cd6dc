/*
 * Collects the digest of each block in one buffer and hashes that buffer last: 5,000,000 bytes
 * make blocks of 4,194,304 and 805,696 bytes, so the final pass reads 64 bytes.
 */
#include "keelson/dropbox/DropboxHash.h"

#include <algorithm>

#include "keelson/crypto/SHA256Hash.h"
#include "keelson/shared/StringExtra.h"

std::string DropboxHash::hashData(const Data& data) {
  Data blockDigests;
  // The extra slot leaves room for a shorter last block.
  blockDigests.reserve((data.size() / kBlockSize + 1) * SHA256Hash::kDigestLength);
  for (size_t offset = 0; offset < data.size(); offset += kBlockSize) {
    size_t length = std::min(kBlockSize, data.size() - offset);
    Data digest = SHA256Hash::hashBytes(data.data() + offset, length);
    if (digest.size() != SHA256Hash::kDigestLength) return "";
    blockDigests.insert(blockDigests.end(), digest.begin(), digest.end());
  }
  Data digest = SHA256Hash::hashData(blockDigests);
  if (digest.size() != SHA256Hash::kDigestLength) return "";
  return hexStringWithData(digest);
}

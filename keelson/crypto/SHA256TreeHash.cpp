/*
 * Hashes the chunks into a vector of digests, then shrinks that vector in passes until only the
 * root is left.
 */
#include "keelson/crypto/SHA256TreeHash.h"

#include <vector>

#include "keelson/crypto/SHA256Hash.h"

Data SHA256TreeHash::treeHashOfData(const Data& data) {
  // Empty input would give no chunk at all, and front() on an empty vector is undefined.
  if (data.empty()) return SHA256Hash::hashData(data);
  std::vector<Data> level;
  level.reserve(data.size() / kChunkSize + 1);
  for (size_t offset = 0; offset < data.size(); offset += kChunkSize) {
    size_t length = data.size() - offset < kChunkSize ? data.size() - offset : kChunkSize;
    level.push_back(SHA256Hash::hashBytes(data.data() + offset, length));
  }
  while (level.size() > 1) {
    std::vector<Data> next;
    next.reserve(level.size() / 2 + 1);
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      Data pair = level[i];
      pair.insert(pair.end(), level[i + 1].begin(), level[i + 1].end());
      next.push_back(SHA256Hash::hashData(pair));
    }
    // Five digests shrink to 3, 2 and 1: the fifth moves up twice and is paired only in the last
    // pass.
    if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  return level.front();
}

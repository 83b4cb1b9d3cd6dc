#pragma once
// The plaintext limits the restore hands to uncompression, picked by the
// first byte of an input: a link target (64 KiB), an access control list
// (1 MiB), an extended-attribute set (64 MiB), a tree record (256 MiB), or
// what is left of a file's recorded size (taken from the next three bytes,
// up to 16 MiB). The rest of the input is the stored chunk.
#include <cstddef>
#include <cstdint>

#include "keelson/shared/Data.h"
#include "repo/Repo.h"
#include "restore/lib/RetrieverItem.h"

namespace fuzzsupport {

struct LimitedChunk {
  uint64_t limit = 0;
  Data chunk;
};

inline LimitedChunk limitedChunk(const uint8_t* data, size_t size) {
  LimitedChunk out;
  if (size == 0) return out;
  switch (data[0] % 5) {
    case 0:
      out.limit = RetrieverItem::kMaxLinkTargetLength;
      break;
    case 1:
      out.limit = RetrieverItem::kMaxACLLength;
      break;
    case 2:
      out.limit = RetrieverItem::kMaxXAttrSetLength;
      break;
    case 3:
      out.limit = Repo::kMaxTreeRecordLength;
      break;
    default: {
      size_t n = size < 4 ? size : 4;
      uint64_t left = 0;
      for (size_t i = 1; i < n; ++i) left = left << 8 | data[i];
      out.limit = left;
      data += n - 1;
      size -= n - 1;
      break;
    }
  }
  out.chunk.assign(data + 1, data + size);
  return out;
}

}  // namespace fuzzsupport

// LZ4 chunk inflation (LZ4Compressor, through uncompress of DataExtra) with
// each plaintext limit the restore uses: never a partial result, never more
// than the limit or the chunk's own length field, and what inflates must
// deflate and inflate back to itself.
#include <cstddef>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/LZ4Compressor.h"
#include "support/FuzzSupport.h"
#include "support/RestoreLimits.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::LimitedChunk in = fuzzsupport::limitedChunk(data, size);
  Error error;
  std::optional<Data> plain = uncompress(in.chunk, kCompressionTypeLZ4, in.limit, &error);
  if (!plain) {
    FUZZ_CHECK(error.domain() == LZ4Compressor::errorDomain());
    return 0;
  }
  FUZZ_CHECK(plain->size() <= in.limit);
  if (in.chunk.size() >= 4) {
    const uint32_t declared = uint32_t{in.chunk[0]} << 24 | uint32_t{in.chunk[1]} << 16 |
                              uint32_t{in.chunk[2]} << 8 | in.chunk[3];
    FUZZ_CHECK(plain->size() == declared);
  }
  std::optional<Data> deflated = lz4Deflate(*plain, &error);
  FUZZ_CHECK(deflated.has_value());
  std::optional<Data> again = lz4Inflate(*deflated, &error);
  FUZZ_CHECK(again && *again == *plain);
  return 0;
}

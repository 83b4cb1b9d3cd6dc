// gzip and zlib inflation (gzipInflate, through uncompress of DataExtra) with
// each plaintext limit the restore uses: never a partial result, never more
// than the limit, and what inflates must deflate and inflate back to itself.
#include <cstddef>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/DataGZip.h"
#include "keelson/shared/ErrorCodes.h"
#include "support/FuzzSupport.h"
#include "support/RestoreLimits.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::LimitedChunk in = fuzzsupport::limitedChunk(data, size);
  Error error;
  std::optional<Data> plain = uncompress(in.chunk, kCompressionTypeGzip, in.limit, &error);
  if (!plain) {
    FUZZ_CHECK(error.domain() == kGunzipErrorDomain);
    return 0;
  }
  FUZZ_CHECK(plain->size() <= in.limit);
  FUZZ_CHECK(!in.chunk.empty() || plain->empty());
  std::optional<Data> again = gzipInflate(gzipDeflate(*plain), in.limit, &error);
  FUZZ_CHECK(again && *again == *plain);
  return 0;
}
